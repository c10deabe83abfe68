// Version texts of device firmware and applications as three numbers. Numbers are runs of the digits
// 0-9 read as signed 32-bit values (overflow refused); the one character after a number is skipped
// whatever it is, so "5.0.51" and "5x0y51" read alike.
//
//   QovVersion v;
//   QovParseVersion3("5.0.51", -1, &v);      // 6, {5, 0, 51}
//   QovParseVersionLoose("1.2.3.4.5", &v);   // 9, {1, 4, 5}
#pragma once

#include <cstdint>

struct QovVersion {
  int32_t Major;  // -1: not read
  int32_t Minor;
  int32_t Patch;
};

// Three numbers (length -1: zero-terminated): the index just after the third, or -1 when a number is
// missing, too large or the text ends too early; the numbers read so far stay set.
int32_t QovParseVersion3(const char* text, int32_t length, QovVersion* version);
// Five numbers where the second and third are skipped (Major, -, -, Minor, Patch): the index just
// after the fifth; any other text is read by QovParseVersion3.
int32_t QovParseVersionLoose(const char* text, QovVersion* version);
