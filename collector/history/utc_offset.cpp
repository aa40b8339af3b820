/*
 * Both functions take the offset from tm_gmtoff, which the C library fills in for the process's
 * time zone.
 */
#include "collector/history/utc_offset.h"

#include <cstdio>
#include <ctime>

namespace collector {

long utc_offset_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

long utc_offset_at(const std::string& local) {
  std::tm when{};
  if (std::sscanf(local.c_str(), "%d-%d-%d %d:%d:%d", &when.tm_year, &when.tm_mon, &when.tm_mday,
                  &when.tm_hour, &when.tm_min, &when.tm_sec) != 6) {
    return 0;
  }
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  // A negative value lets mktime work out whether summer time applied then.
  when.tm_isdst = -1;
  std::mktime(&when);
  return when.tm_gmtoff;
}

}  // namespace collector
