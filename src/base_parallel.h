// Loops whose iterations run on several threads (OpenMP), with R's interrupt checks between
// slices of the range on the main thread. Without OpenMP the loops run serially.
#ifndef QUORVIN_PARALLEL_H
#define QUORVIN_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <Eigen/Dense>

#include "base_host.h"

namespace quorvin {

// Shared by the loops of one call: when R was last asked about an interrupt, and whether a loop
// is stopping. The flag is raised while an iteration of a threaded loop has failed (a user
// interrupt heard on the calling thread, an allocation that could not be made): the loop is
// ending with that failure, so the other threads give up the set they are on instead of
// finishing it. runSlice raises it and lowers it again once its threads are joined; the loops
// of a call never nest, so one flag serves them all.
class StreamPieces;
struct Pace {
  std::chrono::steady_clock::time_point lastCheck = std::chrono::steady_clock::now();
  std::atomic<bool> stopping{false};
  // The generator states a replicate run switches between, one per piece of its replicates
  // (resample_draws.h); null: the run continues the host's generator throughout.
  StreamPieces* pieces = nullptr;
};

// What a thread throws to give up its set once the loop is stopping (see Pace). runSlice swallows it: the
// failure that raised the flag is the one passed on.
struct Abandoned : std::exception {
  const char* what() const noexcept override { return "the loop stopped at another failure"; }
};

// Lets R hear a user interrupt from inside the long work of one set (a large Gram product, a
// large factorization): only on the thread that called the routine, since R is single-threaded,
// and at most every 50 ms. The interrupt arrives as a HostJump. On every thread it also gives up
// the set, by an Abandoned, once the loop is stopping.
class Heed {
 public:
  Heed(SEXP token, const Pace& pace)
      : token_(token), stopping_(&pace.stopping), caller_(std::this_thread::get_id()) {}
  void operator()() const {
    if (stopping_->load(std::memory_order_relaxed)) throw Abandoned();
    if (std::this_thread::get_id() != caller_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return;
    checkInterrupt(token_);
    last_ = std::chrono::steady_clock::now();
  }

 private:
  SEXP token_;
  const std::atomic<bool>* stopping_;
  std::thread::id caller_;
  mutable std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// heed() when there is one.
inline void heedIf(const Heed* heed) {
  if (heed != nullptr) (*heed)();
}

// Runs body(i) for i = begin .. end - 1 on up to `threads` threads. A failure (say bad_alloc)
// must not leave a parallel region as an exception: the first one is kept, the remaining
// iterations are skipped, the sets under way are given up (see Pace), and it is rethrown
// on the calling thread. The calling thread, once it has no iteration left, calls poll() (which
// may throw, as a user interrupt does) every few milliseconds until the others are done, so
// that a long set on another thread does not keep the loop deaf.
template <typename Body, typename Poll>
void runSlice(Eigen::Index begin, Eigen::Index end, int threads, const Body& body,
              const Poll& poll, std::atomic<bool>& stopping) {
  std::exception_ptr failure;
  std::atomic<bool> failed(false);
  auto fail = [&](std::exception_ptr caught) {
#ifdef _OPENMP
#pragma omp critical(quorvinFailure)
#endif
    {
      if (!failure) failure = caught;
    }
    failed.store(true, std::memory_order_relaxed);
    stopping.store(true);
  };
  auto run = [&](Eigen::Index i) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      body(i);
    } catch (const Abandoned&) {
      failed.store(true, std::memory_order_relaxed);
    } catch (...) {
      fail(std::current_exception());
    }
  };
  const Eigen::Index count = end - begin;
#ifdef _OPENMP
  if (threads > 1 && count > 1) {
    std::atomic<Eigen::Index> done(0);
    std::mutex mutex;
    std::condition_variable finished;
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1) nowait
      for (Eigen::Index i = begin; i < end; ++i) {
        run(i);
        if (done.fetch_add(1) + 1 == count) {
          const std::lock_guard<std::mutex> lock(mutex);
          finished.notify_all();
        }
      }
      if (omp_get_thread_num() == 0) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(10),
                                  [&] { return done.load() == count; })) {
          if (failed.load(std::memory_order_relaxed)) continue;
          lock.unlock();
          try {
            poll();
          } catch (...) {
            fail(std::current_exception());
          }
          lock.lock();
        }
      }
    }
  } else {
    for (Eigen::Index i = begin; i < end; ++i) run(i);
  }
#else
  (void)threads;
  (void)poll;
  for (Eigen::Index i = begin; i < end; ++i) run(i);
#endif
  if (!failed.load()) return;
  stopping.store(false);
  if (failure) std::rethrow_exception(failure);
  // Only sets given up, with no failure to pass on: the loop is not complete, so it fails too.
  throw Abandoned();
}

// runSlice over 0 .. count - 1, a slice at a time. Slices grow while they are quick and shrink
// when slow, so that R hears about a user interrupt within about a tenth of a second unless a
// single iteration takes longer and does not heed one itself (see Heed). Iterations must write
// only their own results: then neither the slicing nor the number of threads can change a value.
template <typename Body>
void forEach(SEXP token, Eigen::Index count, int threads, Pace& pace, const Body& body) {
  using Clock = std::chrono::steady_clock;
  // Loops differ in the cost of an iteration, so each finds its own slice length.
  const Eigen::Index least = std::max(threads, 1);
  Eigen::Index slice = least;
  Eigen::Index begin = 0;
  while (begin < count) {
    const Eigen::Index end = std::min(count, begin + slice);
    const Clock::time_point started = Clock::now();
    runSlice(begin, end, threads, body, [&] {
      if (Clock::now() - pace.lastCheck > std::chrono::milliseconds(50)) {
        checkInterrupt(token);
        pace.lastCheck = Clock::now();
      }
    }, pace.stopping);
    const Clock::time_point now = Clock::now();
    if (now - started < std::chrono::milliseconds(10)) {
      slice = std::min<Eigen::Index>(slice * 2, Eigen::Index(1) << 24);
    } else if (now - started > std::chrono::milliseconds(40)) {
      slice = std::max(least, slice / 2);
    }
    if (now - pace.lastCheck > std::chrono::milliseconds(50)) {
      checkInterrupt(token);
      pace.lastCheck = Clock::now();
    }
    begin = end;
  }
}

// forEach for a loop that serial work of the calling thread can overlap: side() is called on
// the calling thread (it may use R, e.g. draw from its generator) until it returns false or the
// iterations are all done, while the other threads work on them, handed out one at a time in a
// single parallel region; then the calling thread joins any that are left and checks for a
// user interrupt between its iterations. So the side work never holds the others up: what is
// left of it is the caller's to finish. A failure gives up the sets under way, as in runSlice.
// side() must not touch what the iterations read or write.
template <typename Body, typename Side>
void forEachBeside(SEXP token, Eigen::Index count, int threads, Pace& pace, const Body& body,
                   const Side& side) {
#ifdef _OPENMP
  if (threads > 1 && count > 1) {
    std::atomic<Eigen::Index> next(0);
    std::atomic<Eigen::Index> done(0);
    std::atomic<bool> stop(false);
    std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
    {
      const bool caller = omp_get_thread_num() == 0;
      try {
        while (caller && !stop.load(std::memory_order_relaxed) &&
               done.load(std::memory_order_relaxed) < count && side()) {
        }
        for (;;) {
          if (stop.load(std::memory_order_relaxed)) break;
          const Eigen::Index i = next.fetch_add(1);
          if (i >= count) break;
          body(i);
          done.fetch_add(1, std::memory_order_relaxed);
          if (caller &&
              std::chrono::steady_clock::now() - pace.lastCheck > std::chrono::milliseconds(50)) {
            checkInterrupt(token);
            pace.lastCheck = std::chrono::steady_clock::now();
          }
        }
      } catch (const Abandoned&) {
        stop.store(true, std::memory_order_relaxed);
      } catch (...) {
#pragma omp critical(quorvinFailure)
        {
          if (!failure) failure = std::current_exception();
        }
        stop.store(true, std::memory_order_relaxed);
        pace.stopping.store(true);
      }
    }
    if (!stop.load()) return;
    pace.stopping.store(false);
    if (failure) std::rethrow_exception(failure);
    throw Abandoned();
  }
#endif
  while (side()) {
  }
  forEach(token, count, threads, pace, body);
}

// The threads a loop may use: one in a forked child (see forkedChild), and no more than the
// processors, since more gain nothing and GNU OpenMP sets up a team on the C stack, which a
// huge count overflows.
inline int usableThreads(int threads) {
#ifdef _OPENMP
  if (forkedChild()) return 1;
  threads = std::min(threads, omp_get_num_procs());
  // Eigen keeps static tuning values that it sets up on first use; set them up before any
  // thread can race for them.
  if (threads > 1) Eigen::initParallel();
  return threads;
#else
  (void)threads;
  return 1;
#endif
}

}  // namespace quorvin

#endif
