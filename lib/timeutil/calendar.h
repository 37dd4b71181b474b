#pragma once
// Calendar arithmetic on the proleptic Gregorian calendar, the one copy for every date parser and
// formatter: days since 1970-01-01 of a civil date (month 1-12; an out-of-range day counts on),
// the civil date of such a day count, and the length of a month.
//
// Thread-safety: pure functions.
#include <cstdint>

namespace zorvex {

int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);
bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);

}  // namespace zorvex
