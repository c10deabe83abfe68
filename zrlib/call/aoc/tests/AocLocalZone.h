// Tests: the process's local time zone set for the life of this object and given back after it (a
// fixture member, so every test of the fixture reads local dates in one known zone).
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class AocLocalZone {
 public:
  explicit AocLocalZone(const char* zone) {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (tz) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~AocLocalZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  AocLocalZone(const AocLocalZone&) = delete;
  AocLocalZone& operator=(const AocLocalZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};
