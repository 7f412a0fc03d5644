#include "TextUtilities.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bridge.h"

void* gui_list_realloc(void* list, int used, int* capacity, int increment, size_t element_size) {
  if (list == nullptr) {
    if (*capacity <= 0) *capacity = 1;
    return xq_malloc(static_cast<size_t>(*capacity + 1) * element_size);
  }
  size_t elements = static_cast<size_t>(*capacity + increment + 1);
  void* grown = realloc(list, elements * element_size);
  if (grown == nullptr) {
    free(list);
    return xq_malloc(elements * element_size);  // ends the program with its message
  }
  // The elements from used on never lie past the old capacity's spare slot.
  int from = used < 0 ? 0 : (used > *capacity ? *capacity : used);
  memset(static_cast<char*>(grown) + static_cast<size_t>(from) * element_size, 0,
         static_cast<size_t>(*capacity + increment + 1 - from) * element_size);
  *capacity += increment;
  return grown;
}

void gsub(char* text, char character, char replacement) {
  for (char* at = text; *at != '\0'; at++) {
    if (*at == character) *at = replacement;
  }
}

char* get_int_value(const char* text) {
  size_t length = 0;
  while (text[length] != '\0' && text[length] != ' ' && !isalpha(static_cast<unsigned char>(text[length]))) length++;
  return strndup(text, length);
}

char* get_unit_value(const char* text) {
  const char* at = text;
  while (*at == ' ') at++;
  while (isdigit(static_cast<unsigned char>(*at))) at++;
  while (*at == ' ') at++;
  std::string unit(at, strcspn(at, " "));
  bool word = unit == "b" || unit == "w";
  bool scaled = unit.size() == 2 && strchr("egkmpt", unit[0]) != nullptr && (unit[1] == 'b' || unit[1] == 'w');
  if (unit.empty() || word || scaled) return strdup(unit.c_str());
  return nullptr;
}
