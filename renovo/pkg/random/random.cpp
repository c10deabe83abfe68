/*
 * Builds random text by drawing indexes into kCharSet from one generator shared by the whole
 * process.
 */
#include "renovo/pkg/random/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace renovo::random {
namespace {

// Guards the generator, whose state changes with each draw; Generate holds it for the whole
// string.
std::mutex generator_mutex;

std::mt19937_64& Generator() {
  static std::mt19937_64 generator(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
  return generator;
}

}  // namespace

std::string Generate(size_t length) {
  // Both bounds are inclusive, hence 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kCharSet.size() - 1);
  std::string out;
  out.reserve(length);
  std::lock_guard lock(generator_mutex);
  for (size_t i = 0; i < length; ++i) out += kCharSet[pick(Generator())];
  return out;
}

}  // namespace renovo::random
