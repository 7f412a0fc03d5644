// The interface's list and string utilities: growable lists with a zeroed spare slot and the
// small text helpers of the size fields. (A null-terminated string list is freed with the
// command helpers' free_strings, CmdUtil.h, which the interface shares.)
#ifndef QM_GUI_TEXTUTILITIES_H
#define QM_GUI_TEXTUTILITIES_H

#include <cstddef>

// Grows a list that always keeps one zeroed spare slot after its capacity. With no list yet:
// capacity + 1 zeroed elements (a capacity of 0 becomes 1). Otherwise: capacity + increment + 1
// elements, the capacity raised by increment, and increment + 1 elements zeroed from element
// used on. Returns the list (free with free()); no memory ends the program (4076-043).
void* gui_list_realloc(void* list, int used, int* capacity, int increment, size_t element_size);
// Replaces every occurrence of the character in the text, in place.
void gsub(char* text, char character, char replacement);
// A copy of the text cut at the first blank or letter: the number of a size written with its
// unit ("100 mb" gives "100").
char* get_int_value(const char* text);
// The unit of a size: after leading blanks, digits and blanks, a copy of "" when nothing follows,
// a copy of the unit (cut at the next blank) when it is b or w, or one of e, g, k, m, p, t followed
// by b or w; null for anything else.
char* get_unit_value(const char* text);

#endif
