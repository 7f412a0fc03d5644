// Text and value helpers of the commands' listings.
#include "qm/ClientText.h"

#include <arpa/inet.h>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qm/MachineTable.h"
#include "qm/ProcId.h"

namespace {

bool all_digits(const char* text, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

int formFullRid(string& id) {
  std::string text = id.chars();
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".r") == 0) text.erase(text.size() - 2);
  size_t dot = text.rfind('.');
  std::string number = dot == std::string::npos ? text : text.substr(dot + 1);
  if (!all_digits(number.c_str(), number.size()) || number.size() > 9) return -1;
  string host;
  if (dot == std::string::npos) {
    host = local_host_name();
  } else {
    if (dot == 0) return -1;
    host = text.substr(0, dot).c_str();
  }
  formFullHostname(host);
  id = host + "." + number.c_str() + ".r";
  return 0;
}

string format_time(double seconds) {
  long long whole = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    whole = seconds >= 9.2e18 ? 9200000000000000000LL : static_cast<long long>(seconds);
  }
  long long days = whole / 86400;
  int hours = static_cast<int>(whole % 86400 / 3600);
  int minutes = static_cast<int>(whole % 3600 / 60);
  int secs = static_cast<int>(whole % 60);
  char text[64];
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lld+%02d:%02d:%02d", days, hours, minutes, secs);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, secs);
  }
  return string(text);
}

namespace {

template <class T>
void adjust_soft_limit(T* hard, T* soft) {
  if (hard == nullptr || soft == nullptr || *hard < 0) return;
  if (*soft < 0 || *soft > *hard) *soft = *hard;
}

}  // namespace

void AdjustSoftLimit64(int64_t* hard, int64_t* soft) { adjust_soft_limit(hard, soft); }

void AdjustSoftLimit32(int* hard, int* soft) { adjust_soft_limit(hard, soft); }

namespace {

// Where the domain part of the name begins, or null: an address has none.
const char* domain_of(const char* name) {
  struct in_addr address;
  if (inet_pton(AF_INET, name, &address) == 1) return nullptr;
  return std::strchr(name, '.');
}

}  // namespace

void trim_domain(char* name, int flag) {
  if (name == nullptr || !flag) return;
  char* dot = const_cast<char*>(domain_of(name));
  if (dot != nullptr) *dot = '\0';
}

void trim_domain(string& name, int flag) {
  if (!flag) return;
  const char* text = name.chars();
  const char* dot = domain_of(text);
  if (dot != nullptr) name = std::string(text, static_cast<size_t>(dot - text)).c_str();
}

std::string NLS_Time_r(long long when) {
  if (when < 1) return std::string();
  time_t moment = static_cast<time_t>(when);
  struct tm local = {};
  if (localtime_r(&moment, &local) == nullptr) return std::string();
  char text[64];
  if (strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local) == 0) return std::string();
  return text;
}

std::string FormatTimeLimit(int64_t seconds) {
  if (seconds < 0 || seconds >= 2147483647LL) return "unlimited";
  char text[96];
  std::snprintf(text, sizeof text, "%lld:%02d:%02d (%lld seconds)", static_cast<long long>(seconds / 3600),
                static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60), static_cast<long long>(seconds));
  return text;
}

std::string FormatByteLimit(int64_t bytes) {
  if (bytes < 0) return "unlimited";
  return AbbreviatedByteFormat3(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string AbbreviatedByteFormat2(long long bytes) { return AbbreviatedByteFormat3(bytes); }

std::string AbbreviatedByteFormat3(long long bytes) {
  static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
  if (bytes < 0) return std::to_string(bytes) + " b";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 6) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string number(text);
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number + " " + kUnits[unit];
}

std::string trunc_reservation_id(const char* id, int length) {
  std::string text = id != nullptr ? id : "";
  if (length < 1) return std::string();
  if (static_cast<int>(text.size()) <= length) return text;
  // "<host>.<number>.r": the host part is all before the number's dot.
  size_t number_dot = text.rfind('.', text.size() >= 2 && text.compare(text.size() - 2, 2, ".r") == 0
                                          ? text.size() - 3
                                          : std::string::npos);
  if (number_dot != std::string::npos && number_dot > 0) {
    std::string host = text.substr(0, number_dot);
    size_t domain = host.find('.');
    if (domain != std::string::npos) text = host.substr(0, domain) + text.substr(number_dot);
  }
  if (static_cast<int>(text.size()) <= length) return text;
  text.resize(static_cast<size_t>(length));
  text.back() = '-';
  return text;
}

namespace {

// Reads 1 or 2 digits (or digits exactly when exact) at p into value; the count read, 0 when none.
int read_number(const char*& p, int max_digits, int& value) {
  int digits = 0;
  value = 0;
  while (digits < max_digits && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  return digits;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// "HH:MM" at p, which must then end.
bool read_clock(const char* p, int& hour, int& minute) {
  if (read_number(p, 2, hour) == 0 || *p != ':') return false;
  ++p;
  if (read_number(p, 2, minute) != 2 || *p != '\0') return false;
  return hour < 24 && minute < 60;
}

}  // namespace

long long cvt_dateTime_to_utc(const char* text, const char* cmd) {
  (void)cmd;
  if (text == nullptr) return -1;
  time_t now = time(nullptr);
  struct tm today;
  if (localtime_r(&now, &today) == nullptr) return -1;
  int month = today.tm_mon + 1, day = today.tm_mday, year = today.tm_year + 1900;
  const char* p = text;
  const char* blank = std::strchr(text, ' ');
  if (blank != nullptr) {
    if (read_number(p, 2, month) == 0 || *p != '/') return -1;
    ++p;
    if (read_number(p, 2, day) == 0) return -1;
    if (*p == '/') {
      ++p;
      int value = 0;
      int digits = read_number(p, 4, value);
      if (digits == 2) {
        year = value >= 69 ? 1900 + value : 2000 + value;
      } else if (digits == 4) {
        year = value;
      } else {
        return -1;
      }
    }
    if (p != blank) return -1;
    p = blank + 1;
  }
  int hour = 0, minute = 0;
  if (!read_clock(p, hour, minute)) return -1;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(month, year)) return -1;
  struct tm wanted = {};
  wanted.tm_year = year - 1900;
  wanted.tm_mon = month - 1;
  wanted.tm_mday = day;
  wanted.tm_hour = hour;
  wanted.tm_min = minute;
  wanted.tm_isdst = -1;
  time_t when = mktime(&wanted);
  if (when == static_cast<time_t>(-1) || when < 0 || static_cast<long long>(when) > 2147483647LL) return -1;
  return static_cast<long long>(when);
}

char* get_real_cwd(const char* dir, const char* /*user*/) {
  const char* name = dir != nullptr && *dir != '\0' ? dir : ".";
  return realpath(name, nullptr);
}
