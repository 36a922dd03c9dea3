// Where the marker columns come from: R's own double or integer matrix, or a file-backed matrix
// (a bigstatsr FBM, genotypes of bigsnpr included) read in place from its backing file (on
// Windows, or with QUORVIN_NO_MMAP set in the environment, the stored columns it reads are
// copied into memory instead). The
// batched routines read a set's columns from here a set at a time, so only columns that some
// set uses are ever touched, and no double copy of an integer or byte-coded matrix is made.
#ifndef QUORVIN_MARKERS_H
#define QUORVIN_MARKERS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "base_host.h"

namespace quorvin {

// Whether file-backed matrices are read in place, a column at a time where it is used (see
// BackingFile): everywhere but on Windows, unless QUORVIN_NO_MMAP is set (to anything but "" or
// "0") when a matrix is opened, which forces the copy path (the used columns copied into memory
// when the matrix is opened) so that it can be tested where reading in place is the rule.
bool mapsFiles();

// A backing file open for reading, closed on every exit path (POSIX systems only). Its bytes
// are read where they are needed, by pread(), not through a memory map: a mapped page past the
// end of a file that another process cut short is a SIGBUS, which kills R (and no check of the
// size before a read closes the window in which the file can shrink), where a read comes back
// short and is an error that names the file.
class BackingFile {
 public:
  explicit BackingFile(const std::string& path);
  ~BackingFile();
  BackingFile(const BackingFile&) = delete;
  BackingFile& operator=(const BackingFile&) = delete;
  // The size when the file was opened.
  std::size_t size() const { return size_; }
  // Reads bytes offset .. offset + length - 1 into out; throws, naming the file, when it no
  // longer holds them.
  void read(std::size_t offset, std::size_t length, unsigned char* out) const;

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  std::string path_;
};

class Markers {
 public:
  enum class Storage { real, integer, fileDouble, fileFloat, fileInteger, fileShort, fileByte };

  // From `markers` as R gives it: a double or integer matrix (a plain vector is one column), or
  // a list. The list holds either `matrix` (such a matrix) or a file-backed matrix described by
  // path, nrow, ncol, type (one of "double", "float", "integer", "unsigned short", "unsigned
  // char", "raw") and code256 (NULL, or the 256 values that the bytes stand for); and `fill`
  // (NULL, or one double per column), which replaces the missing values of column j by
  // fill[j]; and `rows` (NULL, or 1-based row numbers), the rows to read, in that order, so
  // that observations can be left out without a copy of the markers; `cols` (NULL, or
  // 1-based column numbers), the stored columns that columns 0, 1, ... stand for, so that a
  // subset of a file's columns is read in place; and `scale` (NULL, or one double per column
  // read), a factor that column j is multiplied by once filled (a power of two that brings
  // extreme values into range).
  explicit Markers(SEXP markers);
  Markers(const Markers&) = delete;
  Markers& operator=(const Markers&) = delete;

  Eigen::Index rows() const { return rows_; }
  Eigen::Index cols() const { return cols_; }

  // Column j as doubles, missing values as NaN (or their fill value); out holds rows() values.
  void column(Eigen::Index j, double* out) const;

  // The n x m matrix of the columns idx, in the order of idx.
  Eigen::MatrixXd gather(const Eigen::ArrayXi& idx) const;

  // Column j where it lies in R's own integer or double matrix and is read as stored (every
  // row, in order, nothing filled in), so that a pass over it needs no copy; nullptr otherwise.
  const int* storedIntegers(Eigen::Index j) const;
  const double* storedDoubles(Eigen::Index j) const;

  // Whether the columns are R integers with nothing filled in; then integers() gives column j
  // as read (its rows picked) into out, rows() values, without a conversion to doubles.
  bool readsIntegers() const {
    return storage_ == Storage::integer && fill_.empty() && scale_.empty();
  }
  void integers(Eigen::Index j, int* out) const;

 private:
  void readMatrix(SEXP markers);
  void readFill(SEXP fill);
  void readScale(SEXP scale);
  void readRows(SEXP rows);
  void readCols(SEXP cols);
  // The read path: copies the stored columns read from the file into copied_ and points
  // colIndex_ at their places there.
  void copyColumns(const std::string& path);
  // The bytes of one stored column of a file.
  std::size_t columnBytes() const;
  // The stored column that column j is read from.
  Eigen::Index stored(Eigen::Index j) const {
    return colIndex_.empty() ? j : colIndex_[static_cast<std::size_t>(j)];
  }
  // out[i] = value(stored position of row i of column j), where the column starts at position
  // `start` of what value() reads.
  template <typename Out, typename Value>
  void pick(std::size_t start, Out* out, const Value& value) const;
  // The start of column j in R's own matrix.
  std::size_t startOf(Eigen::Index j) const {
    return static_cast<std::size_t>(stored(j)) * static_cast<std::size_t>(storedRows_);
  }

  Storage storage_ = Storage::real;
  Eigen::Index rows_ = 0;        // rows read
  Eigen::Index storedRows_ = 0;  // rows stored
  Eigen::Index cols_ = 0;
  const double* real_ = nullptr;
  const int* integer_ = nullptr;
  std::unique_ptr<BackingFile> file_;  // read in place: each column read where it is used
  std::vector<unsigned char> copied_;  // the copy path's columns
  const unsigned char* bytes_ = nullptr;  // the copy path's values
  std::vector<double> code_;  // 256 values when the bytes are codes
  std::vector<double> fill_;  // empty: missing values stay NaN
  std::vector<double> scale_;  // empty: columns as stored
  std::vector<Eigen::Index> rowIndex_;  // 0-based rows read; empty: all, in order
  std::vector<Eigen::Index> colIndex_;  // 0-based stored columns read; empty: all, in order
};

// The distinct columns that some set uses (ascending, 0-based), and each set's columns as
// positions among them.
struct UsedColumns {
  Eigen::ArrayXi columns;
  std::vector<Eigen::ArrayXi> local;
};
UsedColumns usedColumns(const std::vector<Eigen::ArrayXi>& sets, Eigen::Index p);

}  // namespace quorvin

#endif
