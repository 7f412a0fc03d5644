// The heading lines of the two lists, built from the column widths and headings of the resources.
#ifndef QM_GUI_LISTHEADERS_H
#define QM_GUI_LISTHEADERS_H

#include <string>

// The jobs list's heading: the identifier heading padded to its width, then for each visible
// column a blank and its heading padded to the width (numeric columns right-aligned), each piece
// cut to the width plus one; the running-host heading only when its width is above 0.
std::string job_header_line();
// The machines list's heading: the name heading cut to its width, then the visible columns as
// above.
std::string machine_header_line();

#endif
