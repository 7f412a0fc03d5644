// The job builder's reader of job command files: build_restore fills the step chain from a file
// (or the current step from the skeleton file of the defaults), with its helpers for the
// requirements and preferences expressions and the adapter requirement. Event thread only.
#ifndef QM_GUI_BUILDERRESTORE_H
#define QM_GUI_BUILDERRESTORE_H

#include <cstdio>
#include <string>
#include <vector>

#include "qm/Expr.h"

// An adapter requirement became the MPI network statement during this restore; a requirement named
// the adapter vzt_user, which waits for the user's choice. Cleared with the builder's fields.
extern int conv_adapter;
extern int conv_vzt_user;

// 1 when the file was read and applied, 0 when it could not be opened or read. defaults 0: a
// normal restore into the (emptied) chain; 1: default values into the current step, up to the
// first "queue".
int build_restore(const char* path, int defaults);
// Reports the non-comment lines with characters outside ASCII (4076-159); their count.
int nls_check_file(FILE* file);
// The kind of a scanned requirements or preferences expression, counting found_adapter.
enum { REQ_SIMPLE = 0, REQ_COMPLEX = 1, REQ_NOT_VALID = -1 };
int display_requirements(const std::vector<ExprElem>& tokens);
// Splits a simple expression into the parts of the requirements (requirement 1) or preferences.
void build_parse_requirements(const std::vector<ExprElem>& tokens, int requirement, int show);
// One comparison of a simple expression: the part of the name gets the value.
void build_CreateSubExpr(const std::string& name, const ExprElem& value, bool requirement, int show);
// A set's text flattened: braces and double quotes become blanks, no leading blanks, single blanks.
std::string build_strip_set(const char* text);
// An adapter requirement turned into the MPI statement (mode IP) when the adapter is configured.
void build_adapter_to_network(const char* adapter);

#endif
