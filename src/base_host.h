// Small pieces of the R host binding shared by the native units: protection guards, and a way
// to call the R API so that an R error or interrupt (a longjmp) never skips a C++ destructor.
#ifndef QUORVIN_HOST_H
#define QUORVIN_HOST_H

#include <csetjmp>
#include <exception>
#include <type_traits>

#include <unistd.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace quorvin {

// Thrown when the R API jumped (error, interrupt, restart) while we were in it. The jump is
// resumed with R_ContinueUnwind at the routine's boundary, once all native memory is freed.
struct HostJump : std::exception {
  const char* what() const noexcept override { return "R jumped out of native code"; }
};

// Runs `body` (R API calls only: it must not throw, nor own anything with a destructor) under
// R_UnwindProtect. R resumes a jump after calling the cleanup function, so the cleanup jumps
// back into this C++ frame first, where throwing is safe.
template <typename F>
SEXP hostCall(SEXP token, F&& body) {
  using Body = typename std::remove_reference<F>::type;
  std::jmp_buf back;
  if (setjmp(back)) {
    throw HostJump();
  }
  return R_UnwindProtect(
      [](void* data) -> SEXP { return (*static_cast<Body*>(data))(); }, &body,
      [](void* data, Rboolean jump) {
        if (jump) {
          std::longjmp(*static_cast<std::jmp_buf*>(data), 1);
        }
      },
      &back, token);
}

// Keeps one R object protected for the guard's lifetime. Guards live on the stack only, so
// they are destroyed in reverse order of creation, as UNPROTECT(1) needs.
class Shield {
 public:
  explicit Shield(SEXP x) : x_(x) { PROTECT(x_); }
  ~Shield() { UNPROTECT(1); }
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
  operator SEXP() const { return x_; }

 private:
  SEXP x_;
};

// R expands an ALTREP vector (a compact sequence such as 1:n or as.double(1:n), a deferred
// string) when native code first asks for its data, and an allocation failure there is an R
// error. Expanding it up front, where a jump skips no destructor (before any native object
// exists, or inside hostCall), keeps the later REAL() and INTEGER() from jumping.
inline void expandAltrep(SEXP x) {
  if (!ALTREP(x)) return;
  if (TYPEOF(x) == STRSXP) {
    (void)STRING_PTR_RO(x);
  } else if (Rf_isVectorAtomic(x)) {
    (void)DATAPTR_RO(x);
  }
}

inline SEXP hostAlloc(SEXP token, SEXPTYPE type, R_xlen_t n) {
  return hostCall(token, [type, n] { return Rf_allocVector(type, n); });
}

// Lets R handle a pending user interrupt (Ctrl-C); the interrupt arrives as a HostJump.
inline void checkInterrupt(SEXP token) {
  hostCall(token, [] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// The process that loaded the package; R_init_Quorvin fixes it.
inline pid_t loadingProcess() {
  static const pid_t pid = getpid();
  return pid;
}

// True in a child forked from the loading process (parallel::mclapply, future's multicore).
// The child inherits GNU OpenMP's thread pool but not its threads, so its first parallel
// region with more than one thread would wait for them forever: it has to stay on one thread.
inline bool forkedChild() { return getpid() != loadingProcess(); }

}  // namespace quorvin

#endif
