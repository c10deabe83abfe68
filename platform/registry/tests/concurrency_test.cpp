// Several processes on one store: nothing lost, nothing torn.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "platform/registry/tests/test_support.h"

namespace tarv::platform::registry {
namespace {

using ConcurrencyTest = TempStore;
constexpr const char* kKey = "HKLM\\SOFTWARE\\Tarv\\Shared";

// Runs `body` in a child process; the child's exit status says whether it succeeded.
template <class Body>
pid_t spawn(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ConcurrencyTest, TwoProcessesWritingOneKeyLoseNothing) {
  ASSERT_TRUE(reg().create_key(kKey).ok());
  constexpr int kWrites = 150;
  auto writer = [&](const std::string& prefix) {
    return [&, prefix] {
      // A fresh store object, as another program would have.
      auto own = Registry::open(root_);
      if (!own) return false;
      for (int i = 0; i < kWrites; ++i) {
        if (!own->set_value(kKey, prefix + std::to_string(i), Value::dword(i))) return false;
        if (!own->set_value(kKey, "Counter", Value::sz(prefix))) return false;
      }
      return true;
    };
  };
  pid_t a = spawn(writer("a"));
  pid_t b = spawn(writer("b"));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(exited_cleanly(a));
  EXPECT_TRUE(exited_cleanly(b));

  auto values = reg().list_values(kKey);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->size(), 2u * kWrites + 1);
  for (int i = 0; i < kWrites; ++i) {
    for (const char* prefix : {"a", "b"}) {
      auto value = reg().get_number(kKey, prefix + std::to_string(i));
      ASSERT_TRUE(value.ok()) << prefix << i << " lost";
      EXPECT_EQ(*value, static_cast<std::uint64_t>(i));
    }
  }
}

TEST_F(ConcurrencyTest, WriterKilledMidWriteLeavesTheOldOrTheNewValue) {
  constexpr size_t kSize = 1 << 20;
  ASSERT_TRUE(reg().create_key(kKey).ok());
  ASSERT_TRUE(reg().set_values(kKey, std::vector<NamedValue>{{"Blob", Value::sz(std::string(kSize, 'a'))},
                                                             {"Fill", Value::sz("a")}})
                  .ok());
  std::mt19937 random(12345);
  for (int round = 0; round < 15; ++round) {
    pid_t writer = spawn([&] {
      auto own = Registry::open(root_);
      for (unsigned i = 0;; ++i) {
        char fill = "ab"[i % 2];
        if (!own->set_values(kKey, std::vector<NamedValue>{{"Blob", Value::sz(std::string(kSize, fill))},
                                                           {"Fill", Value::sz(std::string(1, fill))}}))
          return false;
      }
    });
    ASSERT_GT(writer, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own in round " << round;

    auto blob = reg().get_string(kKey, "Blob");
    ASSERT_TRUE(blob.ok()) << blob.error().message;
    ASSERT_EQ(blob->size(), kSize);
    EXPECT_TRUE(blob->find_first_not_of((*blob)[0]) == std::string::npos) << "torn value";
    // Both values come from the same write.
    auto fill = reg().get_string(kKey, "Fill");
    ASSERT_TRUE(fill.ok());
    EXPECT_EQ(*fill, std::string(1, (*blob)[0]));
  }
  // The killed writers' lock went with them.
  EXPECT_TRUE(reg().set_value(kKey, "After", Value::sz("ok")).ok());
}

}  // namespace
}  // namespace tarv::platform::registry
