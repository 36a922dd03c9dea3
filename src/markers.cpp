/*
 * Gives one reading interface over markers held in an R matrix or in a memory-mapped backing file.
 * The constructor finds out which of the two it was given, checks its description and records the
 * storage kind, the dimensions and where the values lie. After that, column() is the one place
 * that turns stored values into doubles: it translates each storage's missing marker to NA and
 * then applies the per-column fill values, if there are any. gather() builds a matrix from such
 * columns. Matrix values are not copied at construction, so the R object must outlive the Markers
 * made from it.
 */
#include "markers.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "binding.h"

namespace quorvin {

namespace {

// Reads errno, so it must be called before anything else can change it; in MappedFile the message
// is built before the descriptor is closed.
std::string describe(const char* what, const std::string& path) {
  return std::string("markers: cannot ") + what + " the backing file \"" + path +
         "\": " + std::strerror(errno);
}

// Closes a descriptor on every exit path.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The first element of that name, or R_NilValue when the list has no names or no such element. An
// element that is itself NULL looks the same as an absent one.
SEXP listElement(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) {
      return VECTOR_ELT(list, k);
    }
  }
  return R_NilValue;
}

// Reads a dimension as a double, so that one stored as an R double may exceed the integer range.
// An absent element has length 0, becomes NA here and is refused with the same message as a
// negative or fractional number.
double wholeNumber(SEXP x, const char* name) {
  const bool ok = Rf_xlength(x) == 1 && (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP);
  const double v = !ok ? NA_REAL : TYPEOF(x) == INTSXP
                                       ? (INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0])
                                       : REAL(x)[0];
  if (!std::isfinite(v) || v < 0 || v != std::floor(v)) {
    throw std::invalid_argument(std::string("markers: the file-backed matrix needs a whole ") +
                                name + " of at least 0");
  }
  return v;
}

std::size_t elementSize(Markers::Storage storage) {
  switch (storage) {
    case Markers::Storage::fileDouble:
      return 8;
    case Markers::Storage::fileFloat:
    case Markers::Storage::fileInteger:
      return 4;
    case Markers::Storage::fileShort:
      return 2;
    // Bytes, the one file storage not named above.
    default:
      return 1;
  }
}

// bigstatsr marks a missing float with the smallest normal float.
bool missingFloat(float v) {
  const float na = FLT_MIN;
  return std::memcmp(&v, &na, sizeof v) == 0;
}

}  // namespace

MappedFile::MappedFile(const std::string& path) {
  const Descriptor d{open(path.c_str(), O_RDONLY)};
  if (d.fd < 0) throw std::invalid_argument(describe("open", path));
  struct stat info;
  if (fstat(d.fd, &info) != 0) throw std::invalid_argument(describe("read the size of", path));
  size_ = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is left unmapped with size 0; the size check
  // in Markers then accepts it only for a matrix without values.
  if (size_ == 0) return;
  // The mapping stays valid after the descriptor is closed on return. Pages are read from the file
  // as they are first touched, not here.
  address_ = mmap(nullptr, size_, PROT_READ, MAP_SHARED, d.fd, 0);
  if (address_ == MAP_FAILED) {
    address_ = nullptr;
    throw std::invalid_argument(describe("map", path));
  }
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) munmap(address_, size_);
}

// Takes a plain matrix, a list with a "matrix" element, or a list describing a backing file; only
// the lists can carry fill values. readFill comes last on each path because it checks its length
// against cols_.
Markers::Markers(SEXP markers) {
  SEXP fill = R_NilValue;
  if (TYPEOF(markers) == VECSXP) {
    fill = listElement(markers, "fill");
    SEXP dense = listElement(markers, "matrix");
    if (dense != R_NilValue) {
      readMatrix(dense);
      readFill(fill);
      return;
    }
    SEXP path = listElement(markers, "path");
    SEXP type = listElement(markers, "type");
    if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 || TYPEOF(type) != STRSXP ||
        Rf_xlength(type) != 1) {
      throw std::invalid_argument(
          "markers: a file-backed matrix is described by path, nrow, ncol, type and code256");
    }
    const double rows = wholeNumber(listElement(markers, "nrow"), "nrow");
    const double cols = wholeNumber(listElement(markers, "ncol"), "ncol");
    const std::string kind = CHAR(STRING_ELT(type, 0));
    if (kind == "double") {
      storage_ = Storage::fileDouble;
    } else if (kind == "float") {
      storage_ = Storage::fileFloat;
    } else if (kind == "integer") {
      storage_ = Storage::fileInteger;
    } else if (kind == "unsigned short") {
      storage_ = Storage::fileShort;
    } else if (kind == "unsigned char" || kind == "raw") {
      storage_ = Storage::fileByte;
    } else {
      throw std::invalid_argument("markers: file-backed matrices of type \"" + kind +
                                  "\" are not supported");
    }
    SEXP code = listElement(markers, "code256");
    if (code != R_NilValue) {
      if (TYPEOF(code) != REALSXP || Rf_xlength(code) != 256 || storage_ != Storage::fileByte) {
        throw std::invalid_argument("markers: code256 must be 256 doubles, for a byte matrix");
      }
      // One double for each possible byte value, copied, so that a stored byte serves directly as
      // the index in column().
      code_.assign(REAL(code), REAL(code) + 256);
    }
    const std::string file = CHAR(STRING_ELT(path, 0));
    // Computed in doubles, where huge dimensions cannot wrap around: 1000 x 500 values of type
    // "unsigned short" need 1000000 bytes. column() does no bounds check and relies on this one; a
    // file longer than needed is accepted.
    const double needed = rows * cols * static_cast<double>(elementSize(storage_));
    file_.reset(new MappedFile(file));
    if (static_cast<double>(file_->size()) < needed) {
      char buffer[512];
      std::snprintf(buffer, sizeof buffer,
                    "markers: the backing file \"%s\" holds %.0f bytes, but %.0f x %.0f values "
                    "need %.0f",
                    file.c_str(), static_cast<double>(file_->size()), rows, cols, needed);
      throw std::invalid_argument(buffer);
    }
    rows_ = static_cast<Eigen::Index>(rows);
    cols_ = static_cast<Eigen::Index>(cols);
  } else {
    readMatrix(markers);
  }
  readFill(fill);
}

// Accepts double and integer matrices and keeps a pointer into R's storage rather than a copy;
// other types are refused with a message.
void Markers::readMatrix(SEXP markers) {
  if (TYPEOF(markers) != REALSXP && TYPEOF(markers) != INTSXP) {
    if (TYPEOF(markers) == LGLSXP || TYPEOF(markers) == CPLXSXP || TYPEOF(markers) == RAWSXP) {
      throw std::invalid_argument("Wrong R type for mapped matrix");
    }
    throw std::invalid_argument(std::string("Not compatible with requested type: [type=") +
                                Rf_type2char(TYPEOF(markers)) + "; target=double].");
  }
  const MatShape shape = matrixShape(markers, "markers");
  rows_ = shape.rows;
  cols_ = shape.cols;
  if (TYPEOF(markers) == REALSXP) {
    storage_ = Storage::real;
    real_ = REAL(markers);
  } else {
    storage_ = Storage::integer;
    integer_ = INTEGER(markers);
  }
}

// Without fill values fill_ stays empty, which column() takes as the sign to leave missing values
// as NA.
void Markers::readFill(SEXP fill) {
  if (fill == R_NilValue) return;
  if (TYPEOF(fill) != REALSXP || Rf_xlength(fill) != cols_) {
    throw std::invalid_argument("markers: the fill values must be one double per column");
  }
  fill_.assign(REAL(fill), REAL(fill) + cols_);
}

// Writes the rows_ values of the 0-based column j to out, which must have room for them; j is not
// checked. Values are stored column after column, so with 1000 rows column 2 starts at element
// 2000, which is byte 16000 of a file of doubles.
void Markers::column(Eigen::Index j, double* out) const {
  const Eigen::Index n = rows_;
  const std::size_t offset = static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
  switch (storage_) {
    case Storage::real:
      std::memcpy(out, real_ + offset, sizeof(double) * static_cast<std::size_t>(n));
      break;
    case Storage::integer:
      for (Eigen::Index i = 0; i < n; ++i) {
        const int v = integer_[offset + i];
        // R's integer NA is the smallest int and would otherwise turn into the ordinary number
        // -2147483648.
        out[i] = v == NA_INTEGER ? NA_REAL : v;
      }
      break;
    case Storage::fileDouble:
      std::memcpy(out, file_->data() + 8 * offset, sizeof(double) * static_cast<std::size_t>(n));
      break;
    case Storage::fileFloat:
      for (Eigen::Index i = 0; i < n; ++i) {
        float v;
        // Copied byte by byte into a float, since the mapped bytes are not float objects to be
        // read through a cast pointer.
        std::memcpy(&v, file_->data() + 4 * (offset + i), sizeof v);
        out[i] = missingFloat(v) ? NA_REAL : v;
      }
      break;
    case Storage::fileInteger:
      for (Eigen::Index i = 0; i < n; ++i) {
        int v;
        std::memcpy(&v, file_->data() + 4 * (offset + i), sizeof v);
        out[i] = v == INT_MIN ? NA_REAL : v;
      }
      break;
    case Storage::fileShort:
      for (Eigen::Index i = 0; i < n; ++i) {
        unsigned short v;
        std::memcpy(&v, file_->data() + 2 * (offset + i), sizeof v);
        // No value of this type stands for missing, so 0 to 65535 all pass through as numbers.
        out[i] = v;
      }
      break;
    case Storage::fileByte: {
      const unsigned char* bytes = file_->data() + offset;
      if (code_.empty()) {
        for (Eigen::Index i = 0; i < n; ++i) out[i] = bytes[i];
      } else {
        // The table may itself hold NA for some bytes; the fill below then replaces those too.
        for (Eigen::Index i = 0; i < n; ++i) out[i] = code_[bytes[i]];
      }
      break;
    }
  }
  if (!fill_.empty()) {
    const double value = fill_[static_cast<std::size_t>(j)];
    for (Eigen::Index i = 0; i < n; ++i) {
      // Catches NA and NaN from every storage kind alike, but leaves infinite values in place.
      if (std::isnan(out[i])) out[i] = value;
    }
  }
}

// Column j of the result is marker column idx[j], counted from 0, in the order given; a repeated
// index is read again.
Eigen::MatrixXd Markers::gather(const Eigen::ArrayXi& idx) const {
  Eigen::MatrixXd out(rows_, idx.size());
  for (Eigen::Index j = 0; j < idx.size(); ++j) column(idx[j], out.col(j).data());
  return out;
}

}  // namespace quorvin
