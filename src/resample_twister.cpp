#include "resample_twister.h"

#include <cstring>
#include <stdexcept>

namespace quorvin {

namespace {

constexpr int shift = 397;
constexpr std::uint32_t upper = 0x80000000U;
constexpr std::uint32_t lower = 0x7fffffffU;
constexpr std::uint32_t matrixA = 0x9908b0dfU;

// .Random.seed: the kinds, the position in the state, then the 624 words of state.
constexpr R_xlen_t seedLength = 626;

SEXP seedSymbol() { return Rf_install(".Random.seed"); }

}  // namespace

std::vector<std::string> rngKinds(SEXP token) {
  const Shield kinds(hostCall(token, [] {
    SEXP call = PROTECT(Rf_lang1(Rf_install("RNGkind")));
    SEXP out = Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
    return out;
  }));
  std::vector<std::string> out;
  if (TYPEOF(kinds) != STRSXP) return out;
  for (R_xlen_t k = 0; k < Rf_xlength(kinds); ++k) out.emplace_back(CHAR(STRING_ELT(kinds, k)));
  return out;
}

Twister::Twister(SEXP token) {
  // R loads (and, when there is none, seeds) its state and writes it back checked, so that what
  // .Random.seed holds is what unif_rand() would start from.
  const Shield seed(hostCall(token, [] {
    GetRNGstate();
    PutRNGstate();
    return Rf_findVarInFrame(R_GlobalEnv, seedSymbol());
  }));
  if (TYPEOF(seed) != INTSXP || Rf_xlength(seed) != seedLength || INTEGER(seed)[0] % 100 != 3) {
    throw std::runtime_error("the Mersenne-Twister state in .Random.seed is not as R writes it");
  }
  const int* at = INTEGER(seed);
  code_ = at[0];
  next_ = at[1];
  std::memcpy(state_.data(), at + 2, sizeof(std::uint32_t) * size);
  // R reseeds its state from a fixed seed when the position is one past the end.
  if (next_ == size + 1) {
    std::uint32_t s = 4357U;
    for (auto& word : state_) {
      word = s & 0xffff0000U;
      s = 69069U * s + 1U;
      word |= (s & 0xffff0000U) >> 16;
      s = 69069U * s + 1U;
    }
    next_ = size;
  }
}

void Twister::twist() {
  const auto mix = [](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t y = (a & upper) | (b & lower);
    return (y >> 1) ^ ((y & 1U) != 0U ? matrixA : 0U);
  };
  int k = 0;
  for (; k < size - shift; ++k) state_[k] = state_[k + shift] ^ mix(state_[k], state_[k + 1]);
  for (; k < size - 1; ++k) {
    state_[k] = state_[k + shift - size] ^ mix(state_[k], state_[k + 1]);
  }
  state_[size - 1] = state_[shift - 1] ^ mix(state_[size - 1], state_[0]);
  next_ = 0;
}

void Twister::save(SEXP token) const {
  hostCall(token, [this] {
    SEXP seed = PROTECT(Rf_allocVector(INTSXP, seedLength));
    int* at = INTEGER(seed);
    at[0] = code_;
    at[1] = next_;
    std::memcpy(at + 2, state_.data(), sizeof(std::uint32_t) * size);
    Rf_defineVar(seedSymbol(), seed, R_GlobalEnv);
    UNPROTECT(1);
    return R_NilValue;
  });
}

}  // namespace quorvin
