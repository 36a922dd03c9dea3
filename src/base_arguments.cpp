/*
 * Turns R values into C++ values or into views of R's own memory, and packs the computed columns
 * back into a named R list. Sets take the longest path: asList yields a list whose elements are
 * expanded, and readSets then has setIndices check each one and shift it to 0-based numbers. A
 * refused argument leaves as std::invalid_argument. Evaluating R code and building results run
 * inside hostCall, so that an R error or interrupt there surfaces as HostJump with destructors
 * intact. Views borrow storage, so the R object must stay protected for as long as its view is
 * used.
 */
#include "base_arguments.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quorvin {

namespace {

// Text beyond 511 characters is cut off, not overrun. The arguments go straight to a C variadic
// call, so pass only plain C types that match the format, never a std::string.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

[[noreturn]] void notCompatible(SEXP x, SEXPTYPE target) {
  throw std::invalid_argument(format("Not compatible with requested type: [type=%s; target=%s].",
                                     Rf_type2char(TYPEOF(x)), Rf_type2char(target)));
}

// These are the types elementAsDouble and elementAsFlag can read. Both end in a default branch
// that assumes one particular remaining type, so a type added here needs its own case there.
bool coercible(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

long long extent(SEXP x) { return static_cast<long long>(Rf_xlength(x)); }

// The usual R coercions of one element to double and to logical (NA counts as true).
double elementAsDouble(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
      // NA_LOGICAL is the smallest int; without this test it would become -2147483648 instead of
      // NA.
      return LOGICAL(x)[0] == NA_LOGICAL ? NA_REAL : LOGICAL(x)[0];
    case INTSXP:
      return INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0];
    case CPLXSXP: {
      const Rcomplex z = COMPLEX(x)[0];
      // The imaginary part is dropped, so 3+2i gives 3, but a NaN in either part makes the result
      // NA.
      return ISNAN(z.r) || ISNAN(z.i) ? NA_REAL : z.r;
    }
    case RAWSXP:
      return RAW(x)[0];
    default:
      return REAL(x)[0];
  }
}

bool elementAsFlag(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
      return LOGICAL(x)[0] != 0;
    case INTSXP:
      return INTEGER(x)[0] != 0;
    case REALSXP:
      return ISNAN(REAL(x)[0]) || REAL(x)[0] != 0.0;
    case CPLXSXP: {
      const Rcomplex z = COMPLEX(x)[0];
      return ISNAN(z.r) || ISNAN(z.i) || z.r != 0.0 || z.i != 0.0;
    }
    default:
      return RAW(x)[0] != 0;
  }
}

// A view cannot convert, so the type must match exactly. An integer vector where doubles are
// wanted gets `wrongType`; a string gets the "Not compatible" message.
void checkMapped(SEXP x, SEXPTYPE target, const char* wrongType) {
  if (TYPEOF(x) == target) return;
  if (coercible(x)) throw std::invalid_argument(wrongType);
  notCompatible(x, target);
}

// fun(x) evaluated in the global environment, or nullptr when it signals an error. Other
// jumps (an interrupt) pass through as HostJump. x is quoted so that a symbol or a call given
// as the argument is not evaluated.
SEXP callConverter(const char* fun, SEXP x, SEXP where, SEXP token) {
  return hostCall(token, [fun, x, where]() -> SEXP {
    // The helpers are looked up from base so that a user's function of the same name cannot
    // replace them; only the converter is searched from `where`.
    SEXP quote = PROTECT(Rf_findFun(Rf_install("quote"), R_BaseEnv));
    SEXP tryCatch = PROTECT(Rf_findFun(Rf_install("tryCatch"), R_BaseEnv));
    SEXP identity = PROTECT(Rf_findFun(Rf_install("identity"), R_BaseEnv));
    SEXP converter = PROTECT(Rf_findFun(Rf_install(fun), where));
    SEXP quoted = PROTECT(Rf_lang2(quote, x));
    SEXP inner = PROTECT(Rf_lang2(converter, quoted));
    SEXP call = PROTECT(Rf_lang3(tryCatch, inner, identity));
    // Names the third element of the call, giving tryCatch(fun(quote(x)), error = identity): an R
    // error then comes back as an ordinary value, the condition object.
    SET_TAG(CDDR(call), Rf_install("error"));
    SEXP result = Rf_eval(call, R_GlobalEnv);
    const bool failed = Rf_inherits(result, "error") && Rf_inherits(result, "condition");
    UNPROTECT(7);
    // The result is no longer protected here, so the caller has to protect it before anything else
    // allocates.
    return failed ? nullptr : result;
  });
}

[[noreturn]] void conversionFailed(const char* fun) {
  throw std::invalid_argument(format("Could not convert using R function: %s.", fun));
}

}  // namespace

std::string asString(SEXP x) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1) {
    throw std::invalid_argument(format("Expecting a single string value: [type=%s; extent=%lld].",
                                       Rf_type2char(TYPEOF(x)), extent(x)));
  }
  return CHAR(STRING_ELT(x, 0));
}

double asDouble(SEXP x) {
  // Length is tested before type, so NULL is reported as extent=0 and not as an incompatible type.
  if (Rf_xlength(x) != 1) {
    throw std::invalid_argument(format("Expecting a single value: [extent=%lld].", extent(x)));
  }
  if (!coercible(x)) notCompatible(x, REALSXP);
  return elementAsDouble(x);
}

bool asFlag(SEXP x) {
  if (Rf_xlength(x) != 1) {
    throw std::invalid_argument(format("Expecting a single value: [extent=%lld].", extent(x)));
  }
  if (!coercible(x)) notCompatible(x, LGLSXP);
  return elementAsFlag(x);
}

VecView vectorView(SEXP x) {
  checkMapped(x, REALSXP, "Wrong R type for mapped vector");
  return VecView(REAL(x), Rf_xlength(x));
}

MatShape matrixShape(SEXP x, const char* name) {
  MatShape shape{static_cast<Eigen::Index>(Rf_xlength(x)), 1};
  if (Rf_isMatrix(x)) {
    const int* dims = INTEGER(Rf_getAttrib(x, R_DimSymbol));
    // A damaged object (from a broken file, say) can carry a dim that its data do not fill.
    const long long cells = static_cast<long long>(dims[0]) * static_cast<long long>(dims[1]);
    // The signs need their own test because two negative dims, such as -2 x -3, multiply to a
    // plausible 6. The product is taken in long long since 50000 x 50000 already exceeds an int.
    if (dims[0] < 0 || dims[1] < 0 || cells != static_cast<long long>(Rf_xlength(x))) {
      throw std::invalid_argument(format("dim(%s) is %d x %d but %s holds %lld values", name,
                                         dims[0], dims[1], name, extent(x)));
    }
    shape.rows = dims[0];
    shape.cols = dims[1];
  }
  return shape;
}

MatView matrixView(SEXP x, const char* name) {
  checkMapped(x, REALSXP, "Wrong R type for mapped matrix");
  const MatShape shape = matrixShape(x, name);
  return MatView(REAL(x), shape.rows, shape.cols);
}

IntView integerView(SEXP x) {
  // Doubles are refused even when whole: c(1, 2) fails where c(1L, 2L) passes.
  checkMapped(x, INTSXP, "Wrong R type for mapped 1D array");
  return IntView(INTEGER(x), Rf_xlength(x));
}

SEXP asList(SEXP x, SEXP where, SEXP token) {
  SEXP list = x;
  if (TYPEOF(x) != VECSXP) {
    list = callConverter("as.list", x, where, token);
    // Anything but a list (say from a user's own as.list) could not be read element by element.
    if (list == nullptr || TYPEOF(list) != VECSXP) conversionFailed("as.list");
  }
  // Sets are often compact sequences (1:m), which the loop over the sets would expand.
  return hostCall(token, [list] {
    // A list fresh from as.list may be held by nothing else, and expanding its elements can
    // allocate.
    PROTECT(list);
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) expandAltrep(VECTOR_ELT(list, k));
    UNPROTECT(1);
    return list;
  });
}

namespace {

// The position of the element `name` of `list`, or -1 when the list has none.
R_xlen_t elementAt(SEXP list, const char* name, const char* what) {
  if (TYPEOF(list) != VECSXP) throw std::invalid_argument(std::string(what) + " must be a list");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // A list without names skips the loop and gives -1. Names must match in full, unlike R's `$`,
  // and the first of several equal names wins.
  for (R_xlen_t k = 0; names != R_NilValue && k < Rf_xlength(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return k;
  }
  return -1;
}

}  // namespace

SEXP element(SEXP list, const char* name, const char* what) {
  const R_xlen_t at = elementAt(list, name, what);
  if (at < 0) {
    throw std::invalid_argument(std::string(what) + " has no element \"" + name + "\"");
  }
  return VECTOR_ELT(list, at);
}

SEXP optionalElement(SEXP list, const char* name, const char* what) {
  const R_xlen_t at = elementAt(list, name, what);
  // An element that is present but NULL looks the same to the caller as a missing one.
  return at < 0 ? R_NilValue : VECTOR_ELT(list, at);
}

SEXP asDataFrame(SEXP columns, SEXP token) {
  SEXP result = callConverter("as.data.frame", columns, R_GlobalEnv, token);
  if (result == nullptr) conversionFailed("as.data.frame");
  return result;
}

Eigen::ArrayXi setIndices(SEXP element, int k, Eigen::Index p) {
  const IntView numbers = integerView(element);
  if (numbers.size() == 0) {
    throw std::invalid_argument(format("sets[[%d]] is empty: a set needs at least one column", k + 1));
  }
  Eigen::ArrayXi idx(numbers.size());
  for (Eigen::Index j = 0; j < numbers.size(); ++j) {
    const int number = numbers[j];
    // Tested before the range, as NA_INTEGER is a large negative int and would otherwise be
    // reported as a column number outside it.
    if (number == NA_INTEGER) {
      throw std::invalid_argument(format("sets[[%d]] holds NA: column numbers must not be missing", k + 1));
    }
    if (number < 1 || number > p) {
      throw std::invalid_argument(format("sets[[%d]] holds column number %d, outside 1..%lld (the columns of markers)",
                                         k + 1, number, static_cast<long long>(p)));
    }
    // Order and duplicates are kept: with p = 10, c(10, 3, 3) becomes 9, 2, 2.
    idx[j] = number - 1;
  }
  return idx;
}

std::vector<Eigen::ArrayXi> readSets(SEXP sets, Eigen::Index p) {
  const R_xlen_t K = Rf_xlength(sets);
  std::vector<Eigen::ArrayXi> out;
  out.reserve(static_cast<std::size_t>(K));
  for (R_xlen_t k = 0; k < K; ++k) {
    out.push_back(setIndices(VECTOR_ELT(sets, k), static_cast<int>(k), p));
  }
  return out;
}

int asCount(SEXP x, const char* name, int least) {
  // Logicals are refused here, though asDouble would accept them.
  bool ok = Rf_xlength(x) == 1 && (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP);
  if (ok) {
    const double v = TYPEOF(x) == INTSXP
                         ? (INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0])
                         : REAL(x)[0];
    // The limits are compared as doubles before the cast, so 3e9 is refused instead of
    // overflowing, as are 2.5, NA and infinities.
    ok = std::isfinite(v) && v == std::floor(v) && v >= least && v <= INT_MAX;
    if (ok) return static_cast<int>(v);
  }
  throw std::invalid_argument(std::string(name) + " must be a single whole number >= " +
                              std::to_string(least));
}

// The vectors in `columns` must match W in length: rank always, diagnostics when requested, note
// when `notes` is set.
SEXP resultList(const Columns& columns, bool diagnostics, SEXP token) {
  const R_xlen_t K = static_cast<R_xlen_t>(columns.W.size());
  const bool notes = columns.notes;
  return hostCall(token, [&]() -> SEXP {
    const int ncol = (diagnostics ? 7 : 2) + (notes ? 1 : 0);
    static const char* names[] = {"W", "rank", "d0", "d1", "d2", "d3", "d4"};
    SEXP list = PROTECT(Rf_allocVector(VECSXP, ncol));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, ncol));
    const int numeric = diagnostics ? 7 : 2;
    for (int c = 0; c < numeric; ++c) {
      SET_STRING_ELT(labels, c, Rf_mkChar(names[c]));
      SEXP column = Rf_allocVector(c == 1 ? INTSXP : REALSXP, K);
      // Attached to the protected list at once, so the column needs no PROTECT of its own.
      SET_VECTOR_ELT(list, c, column);
      for (R_xlen_t k = 0; k < K; ++k) {
        if (c == 0) {
          REAL(column)[k] = columns.W[k];
        } else if (c == 1) {
          INTEGER(column)[k] = columns.rank[k];
        } else {
          // Column 2 is d0, hence the shift by two into the array of five.
          REAL(column)[k] = columns.diagnostics[k][c - 2];
        }
      }
    }
    if (notes) {
      SET_STRING_ELT(labels, numeric, Rf_mkChar("note"));
      SEXP column = Rf_allocVector(STRSXP, K);
      // Attached before it is filled, because each Rf_mkChar below may trigger a collection.
      SET_VECTOR_ELT(list, numeric, column);
      for (R_xlen_t k = 0; k < K; ++k) {
        // A reference, not a copy: a std::string owned by this frame would be leaked if R jumped
        // out of Rf_mkChar.
        const std::string& note = columns.note[k];
        SET_STRING_ELT(column, k, note.empty() ? NA_STRING : Rf_mkChar(note.c_str()));
      }
    }
    Rf_setAttrib(list, R_NamesSymbol, labels);
    UNPROTECT(2);
    return list;
  });
}

}  // namespace quorvin
