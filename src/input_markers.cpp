/*
 * Turns one description of a marker matrix into columns of doubles, whatever form the values are
 * stored in. The constructor settles the storage kind and the stored shape first, then the picked
 * rows and columns, then the fill values and scale factors, because each step checks its input
 * against counts the earlier ones left. After that the object only serves reads: column() finds
 * the stored column, decodes it through pick(), fills missing values and scales. File bytes come
 * either from a read at the time of the call or from a copy made during construction.
 */
#include "input_markers.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base_arguments.h"
#include "input_pages.h"

namespace quorvin {

namespace {

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
std::string describe(const char* what, const std::string& path) {
  return std::string("markers: cannot ") + what + " the backing file \"" + path +
         "\": " + std::strerror(errno);
}

#ifndef _WIN32
// Closes a descriptor on every exit path.
struct Descriptor {
  int fd;
  // A constructor that throws never runs its own class's destructor, so this guard closes the
  // descriptor if BackingFile's constructor fails after open().
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};
#endif

// The first exact match wins. An absent name and a list without names both give R_NilValue, so
// callers treat a left-out entry just like one set to NULL.
SEXP listElement(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) {
      return VECTOR_ELT(list, k);
    }
  }
  return R_NilValue;
}

// Accepts an R integer or double, so a count may exceed the range of an int. A wrong type, a wrong
// length and NA all become NA_REAL, which the finiteness test below rejects along with 2.5 and -1.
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
    // Covers fileByte. The two in-memory kinds would land here too, but the callers ask only about
    // file-backed storage.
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

bool mapsFiles() {
#ifdef _WIN32
  return false;
#else
  const char* off = std::getenv("QUORVIN_NO_MMAP");
  // Only an empty value or exactly "0" counts as off, so a setting of "false" still forces the
  // copy path.
  return off == nullptr || off[0] == '\0' || std::strcmp(off, "0") == 0;
#endif
}

#ifdef _WIN32
BackingFile::BackingFile(const std::string& path) {
  throw std::invalid_argument("markers: files are not read in place on this system (\"" + path +
                              "\")");
}

BackingFile::~BackingFile() = default;

void BackingFile::read(std::size_t, std::size_t, unsigned char*) const {}
#else
BackingFile::BackingFile(const std::string& path) : path_(path) {
  Descriptor d{open(path.c_str(), O_RDONLY)};
  if (d.fd < 0) throw std::invalid_argument(describe("open", path));
  struct stat info;
  if (fstat(d.fd, &info) != 0) throw std::invalid_argument(describe("read the size of", path));
  // This size is a snapshot: the constructor of Markers checks the described shape against it, and
  // read() quotes it if the file has shrunk since.
  size_ = static_cast<std::size_t>(info.st_size);
  fd_ = d.fd;
  // Ownership has passed to fd_. Without this reset the guard would close the descriptor that the
  // object is about to use.
  d.fd = -1;
}

BackingFile::~BackingFile() {
  if (fd_ >= 0) close(fd_);
}

// pread() takes its own offset and leaves the descriptor's position alone, so several threads can
// read different columns through one object. It may also return fewer bytes than asked for, hence
// the loop.
void BackingFile::read(std::size_t offset, std::size_t length, unsigned char* out) const {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    // A signal that arrives before any data is no failure; the same request is made again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(describe("read", path_));
    // Zero bytes with some still wanted means the end of the file. The message counts bytes from
    // 1: if nothing is left at offset 800, the file ends before byte 801.
    if (got == 0) {
      char buffer[512];
      std::snprintf(buffer, sizeof buffer,
                    "markers: the backing file \"%s\" was cut short while it was read: it "
                    "ends before byte %.0f, but held %.0f bytes when the call began (did "
                    "another process rewrite or truncate it?)",
                    path_.c_str(), static_cast<double>(offset + done + 1),
                    static_cast<double>(size_));
      throw std::runtime_error(buffer);
    }
    done += static_cast<std::size_t>(got);
  }
}
#endif

namespace {

// The size of a file in bytes, through the C++ library (the read path).
double fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::invalid_argument(describe("open", path));
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::invalid_argument(describe("read the size of", path));
  return static_cast<double>(size);
}

}  // namespace

// Needs storedRows_ and the 0-based colIndex_, so it runs after readRows() and readCols(). Whole
// stored columns are copied even when only some rows are picked, since pick() applies the row
// numbers later.
void Markers::copyColumns(const std::string& path) {
  const std::size_t columnBytes =
      static_cast<std::size_t>(storedRows_) * elementSize(storage_);
  // The distinct stored columns read, ascending; each is copied once.
  std::vector<Eigen::Index> wanted;
  if (colIndex_.empty()) {
    wanted.resize(static_cast<std::size_t>(cols_));
    for (std::size_t k = 0; k < wanted.size(); ++k) wanted[k] = static_cast<Eigen::Index>(k);
  } else {
    wanted = colIndex_;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  }
  copied_.resize(wanted.size() * columnBytes);
  // With no columns or no stored rows, bytes_ stays null. That does no harm, because no value is
  // then ever looked up.
  if (copied_.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument(describe("open", path));
  // Adjacent stored columns are read in one go.
  for (std::size_t k = 0; k < wanted.size();) {
    // For wanted = {2, 3, 4, 9} the first pass seeks to column 2 and reads three columns, and the
    // second reads column 9 alone into the fourth place.
    std::size_t run = 1;
    while (k + run < wanted.size() &&
           wanted[k + run] == wanted[k] + static_cast<Eigen::Index>(run)) {
      ++run;
    }
    in.seekg(static_cast<std::streamoff>(wanted[k]) * static_cast<std::streamoff>(columnBytes));
    in.read(reinterpret_cast<char*>(copied_.data() + k * columnBytes),
            static_cast<std::streamsize>(run * columnBytes));
    // A read that meets the end of the file early also sets the fail state, so a partly filled
    // copy is never used.
    if (!in) throw std::invalid_argument(describe("read", path));
    k += run;
  }
  if (!colIndex_.empty()) {
    // From here on colIndex_ means places in copied_, not columns of the file. Picks {9, 2, 9}
    // give wanted = {2, 9} and become {1, 0, 1}, so a repeated column shares one copy.
    for (Eigen::Index& c : colIndex_) {
      c = std::lower_bound(wanted.begin(), wanted.end(), c) - wanted.begin();
    }
  }
  bytes_ = copied_.data();
}

Markers::Markers(SEXP markers) {
  SEXP fill = R_NilValue;
  SEXP scale = R_NilValue;
  if (TYPEOF(markers) == VECSXP) {
    fill = listElement(markers, "fill");
    scale = listElement(markers, "scale");
    SEXP dense = listElement(markers, "matrix");
    if (dense != R_NilValue) {
      readMatrix(dense);
      // readRows() and readCols() compare with the stored shape and then replace it by the picked
      // one; readFill() and readScale() expect one value per picked column, so they come last.
      readRows(listElement(markers, "rows"));
      readCols(listElement(markers, "cols"));
      readFill(fill);
      readScale(scale);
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
      // Tests storage_, so the type must have been decoded by now. Exactly 256 entries let
      // column() index the table with any byte unchecked.
      if (TYPEOF(code) != REALSXP || Rf_xlength(code) != 256 || storage_ != Storage::fileByte) {
        throw std::invalid_argument("markers: code256 must be 256 doubles, for a byte matrix");
      }
      code_.assign(REAL(code), REAL(code) + 256);
    }
    const std::string file = CHAR(STRING_ELT(path, 0));
    // Computed in doubles so that a huge shape cannot wrap round to a small number and pass the
    // test. For example, 1000 x 500 values of type "unsigned short" need 1,000,000 bytes.
    const double needed = rows * cols * static_cast<double>(elementSize(storage_));
    const bool inPlace = mapsFiles();
    if (inPlace) file_ = std::make_unique<BackingFile>(file);
    const double size = inPlace ? static_cast<double>(file_->size()) : fileSize(file);
    // Only a file that is too small is refused; bytes beyond the described matrix are never read.
    if (size < needed) {
      char buffer[512];
      std::snprintf(buffer, sizeof buffer,
                    "markers: the backing file \"%s\" holds %.0f bytes, but %.0f x %.0f values "
                    "need %.0f",
                    file.c_str(), size, rows, cols, needed);
      throw std::invalid_argument(buffer);
    }
    rows_ = static_cast<Eigen::Index>(rows);
    cols_ = static_cast<Eigen::Index>(cols);
    readRows(listElement(markers, "rows"));
    readCols(listElement(markers, "cols"));
    if (!inPlace) copyColumns(file);
  } else {
    readMatrix(markers);
    // Picks nothing, but sets storedRows_, which startOf() multiplies by. Without it every column
    // would start at position 0.
    readRows(R_NilValue);
  }
  readFill(fill);
  readScale(scale);
}

// Keeps pointers into R's own memory rather than a copy, so the R object has to outlive this one.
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

void Markers::readScale(SEXP scale) {
  if (scale == R_NilValue) return;
  if (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != cols_) {
    throw std::invalid_argument("markers: the scale factors must be one double per column");
  }
  scale_.assign(REAL(scale), REAL(scale) + cols_);
}

// The length is checked against the picked columns: with cols = c(7, 2) there must be two values,
// the first of them for stored column 7.
void Markers::readFill(SEXP fill) {
  if (fill == R_NilValue) return;
  if (TYPEOF(fill) != REALSXP || Rf_xlength(fill) != cols_) {
    throw std::invalid_argument("markers: the fill values must be one double per column");
  }
  fill_.assign(REAL(fill), REAL(fill) + cols_);
}

// With 100 stored rows, stored column 2 starts at 200, and rowIndex_ = {4, 0} reads positions 204
// and 200. A pick of zero rows also leaves rowIndex_ empty, but rows_ is then 0 and the first loop
// does nothing.
template <typename Out, typename Value>
void Markers::pick(std::size_t start, Out* out, const Value& value) const {
  if (rowIndex_.empty()) {
    for (Eigen::Index i = 0; i < rows_; ++i) out[i] = value(start + static_cast<std::size_t>(i));
  } else {
    for (Eigen::Index i = 0; i < rows_; ++i) {
      out[i] = value(start + static_cast<std::size_t>(rowIndex_[static_cast<std::size_t>(i)]));
    }
  }
}

void Markers::column(Eigen::Index j, double* out) const {
  // A file read in place: the stored column, read now into memory of this call's own.
  const std::size_t length = file_ != nullptr ? columnBytes() : 0;
  // The length is rounded up to whole doubles: 10 bytes ask for 2, and the 0 bytes of the other
  // storages ask for none.
  PageBuffer read((length + sizeof(double) - 1) / sizeof(double));
  const unsigned char* bytes = bytes_;
  std::size_t start = startOf(j);
  if (file_ != nullptr) {
    bytes = reinterpret_cast<const unsigned char*>(read.data());
    // Columns lie end to end in the file, so the offset is a multiple of the column's length: with
    // 100 rows of 4-byte integers, stored column 3 begins at byte 1200.
    file_->read(static_cast<std::size_t>(stored(j)) * length, length,
                reinterpret_cast<unsigned char*>(read.data()));
    // The buffer holds this one column only, so positions count from its beginning. The copy path
    // keeps startOf(j), which fits copied_ because colIndex_ was renumbered to match it.
    start = 0;
  }
  switch (storage_) {
    case Storage::real:
      if (rowIndex_.empty()) {
        const std::size_t offset =
            static_cast<std::size_t>(stored(j)) * static_cast<std::size_t>(rows_);
        // Without rows there is nothing to copy (and no buffer behind either pointer).
        if (rows_ > 0) {
          std::memcpy(out, real_ + offset, sizeof(double) * static_cast<std::size_t>(rows_));
        }
      } else {
        pick(start, out, [this](std::size_t at) { return real_[at]; });
      }
      break;
    case Storage::integer:
      pick(start, out, [this](std::size_t at) {
        const int v = integer_[at];
        // A plain conversion would turn NA_INTEGER into an ordinary large negative number, which
        // the fill step below could not recognise.
        return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
      });
      break;
    case Storage::fileDouble:
      pick(start, out, [bytes](std::size_t at) {
        double v;
        // Copying the bytes out avoids reading them through a pointer of another type, which the
        // language does not allow in general.
        std::memcpy(&v, bytes + 8 * at, sizeof v);
        return v;
      });
      break;
    case Storage::fileFloat:
      pick(start, out, [bytes](std::size_t at) {
        float v;
        std::memcpy(&v, bytes + 4 * at, sizeof v);
        return missingFloat(v) ? NA_REAL : static_cast<double>(v);
      });
      break;
    case Storage::fileInteger:
      pick(start, out, [bytes](std::size_t at) {
        int v;
        std::memcpy(&v, bytes + 4 * at, sizeof v);
        return v == INT_MIN ? NA_REAL : static_cast<double>(v);
      });
      break;
    case Storage::fileShort:
      pick(start, out, [bytes](std::size_t at) {
        unsigned short v;
        std::memcpy(&v, bytes + 2 * at, sizeof v);
        // No value is set aside for missing here, so 0 to 65535 are all ordinary numbers and the
        // fill step changes nothing.
        return static_cast<double>(v);
      });
      break;
    case Storage::fileByte:
      if (code_.empty()) {
        pick(start, out, [bytes](std::size_t at) { return static_cast<double>(bytes[at]); });
      } else {
        const double* code = code_.data();
        // A byte counts as missing when its table entry is NaN, so the fill step has to come after
        // this lookup.
        pick(start, out, [bytes, code](std::size_t at) { return code[bytes[at]]; });
      }
      break;
  }
  if (!fill_.empty()) {
    const double value = fill_[static_cast<std::size_t>(j)];
    for (Eigen::Index i = 0; i < rows_; ++i) {
      // Replaces R's NA and any other NaN alike; infinite values are left as they are.
      if (std::isnan(out[i])) out[i] = value;
    }
  }
  // Runs after the fill, so filled values are scaled too: a fill of 0.5 with a factor of 2 ends as
  // 1.
  if (!scale_.empty() && scale_[static_cast<std::size_t>(j)] != 1.0) {
    const double factor = scale_[static_cast<std::size_t>(j)];
    for (Eigen::Index i = 0; i < rows_; ++i) out[i] *= factor;
  }
}

std::size_t Markers::columnBytes() const {
  return elementSize(storage_) * static_cast<std::size_t>(storedRows_);
}

void Markers::readRows(SEXP rows) {
  // Must be saved before rows_ shrinks, since the distance between stored columns depends on the
  // full row count. With 100 rows stored and rows = c(5, 2), storedRows_ stays 100, rows_ becomes
  // 2 and rowIndex_ is {4, 1}.
  storedRows_ = rows_;
  if (rows == R_NilValue) return;
  if (TYPEOF(rows) != INTSXP) throw std::invalid_argument("markers: rows must be integers");
  const R_xlen_t count = Rf_xlength(rows);
  rowIndex_.resize(static_cast<std::size_t>(count));
  for (R_xlen_t i = 0; i < count; ++i) {
    const int r = INTEGER(rows)[i];
    // Repeated and unordered row numbers are allowed; each simply yields one output row.
    if (r == NA_INTEGER || r < 1 || r > storedRows_) {
      throw std::invalid_argument("markers: rows must lie in 1 .. nrow(markers)");
    }
    rowIndex_[static_cast<std::size_t>(i)] = r - 1;
  }
  rows_ = static_cast<Eigen::Index>(count);
}

void Markers::readCols(SEXP cols) {
  if (cols == R_NilValue) return;
  if (TYPEOF(cols) != INTSXP) throw std::invalid_argument("markers: cols must be integers");
  const R_xlen_t count = Rf_xlength(cols);
  colIndex_.resize(static_cast<std::size_t>(count));
  for (R_xlen_t j = 0; j < count; ++j) {
    const int c = INTEGER(cols)[j];
    if (c == NA_INTEGER || c < 1 || c > cols_) {
      throw std::invalid_argument("markers: cols must lie in 1 .. ncol(markers)");
    }
    colIndex_[static_cast<std::size_t>(j)] = c - 1;
  }
  // Set only after the loop, which needs the stored column count as its upper bound.
  cols_ = static_cast<Eigen::Index>(count);
}

const int* Markers::storedIntegers(Eigen::Index j) const {
  // Picked columns do not matter here, because each one still lies in a single stretch of memory;
  // picked rows, fills and scales would need a changed copy.
  if (storage_ != Storage::integer || !rowIndex_.empty() || !fill_.empty() || !scale_.empty()) {
    return nullptr;
  }
  return integer_ + static_cast<std::size_t>(stored(j)) * static_cast<std::size_t>(rows_);
}

// Call only when readsIntegers() holds, as integer_ is null for the other storages. NA_INTEGER is
// passed on unchanged.
void Markers::integers(Eigen::Index j, int* out) const {
  pick(startOf(j), out, [this](std::size_t at) { return integer_[at]; });
}

const double* Markers::storedDoubles(Eigen::Index j) const {
  if (storage_ != Storage::real || !rowIndex_.empty() || !fill_.empty() || !scale_.empty()) {
    return nullptr;
  }
  return real_ + static_cast<std::size_t>(stored(j)) * static_cast<std::size_t>(rows_);
}

Eigen::MatrixXd Markers::gather(const Eigen::ArrayXi& idx) const {
  Eigen::MatrixXd out(rows_, idx.size());
  // Eigen stores matrices by column by default, so each output column is one run of rows_ doubles
  // that column() can write to directly. The indices are 0-based, and a repeated one is read
  // again.
  for (Eigen::Index j = 0; j < idx.size(); ++j) column(idx[j], out.col(j).data());
  return out;
}

// Marks the used columns, numbers them in ascending order, then translates each set. With p = 6
// and sets {4, 1} and {1, 5}, columns is {1, 4, 5} and local is {1, 0} and {0, 2}. The indices
// must lie in 0 .. p - 1, as they address position directly.
UsedColumns usedColumns(const std::vector<Eigen::ArrayXi>& sets, Eigen::Index p) {
  std::vector<int> position(static_cast<std::size_t>(p), -1);
  for (const Eigen::ArrayXi& idx : sets) {
    for (Eigen::Index j = 0; j < idx.size(); ++j) position[idx[j]] = 0;
  }
  int u = 0;
  for (int& at : position) {
    // Zero is both the mark and the first number handed out; this works because each entry is
    // visited once, and -1 keeps unused columns apart.
    if (at == 0) at = u++;
  }
  UsedColumns out;
  out.columns.resize(u);
  for (std::size_t j = 0; j < position.size(); ++j) {
    if (position[j] >= 0) out.columns[position[j]] = static_cast<int>(j);
  }
  out.local.reserve(sets.size());
  for (const Eigen::ArrayXi& idx : sets) {
    Eigen::ArrayXi at(idx.size());
    for (Eigen::Index j = 0; j < idx.size(); ++j) at[j] = position[idx[j]];
    out.local.push_back(at);
  }
  return out;
}

}  // namespace quorvin
