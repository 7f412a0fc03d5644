// The run that qmfavorjob and qmfavoruser share: the administrator variant of the security check,
// the options "?Hvqu", one operand list, the unfavour flag, one request to the central manager.
// Each program brings its texts, its operand reader and its filler.
#ifndef QM_JOBTOOLS_FAVORTOOL_H
#define QM_JOBTOOLS_FAVORTOOL_H

#include "ToolFrame.h"

namespace jobtools {

struct FavorTexts {
  Message sent;
  Message not_sent;
  Message dce_not_administrator;  // 4071-193 of the DCE check (the tools' texts differ in blanks)
};

// The central manager's refusal: the mechanism in force when DCE or HCSEC is configured, else
// 4071-025.
void print_favor_refusal(ToolFrame& frame);

// Operands reads the operand run into its own list (Operands::read(frame, parser)); Fill makes and
// fills the request record for the type (0 favour, 1 unfavour), null when the filler refuses.
template <class Command, class Operands, class Fill>
[[noreturn]] void favor_main(int argc, char** argv, const ToolHooks& hooks, const FavorTexts& texts,
                             Operands& operands, Fill fill) {
  ToolFrame frame(argc, argv, hooks);
  Command* command = frame.make_command<Command>();
  frame.configuration_test();
  frame.administrator_security_check(texts.dce_not_administrator);
  command->verifyConfig();
  frame.adopt_host_name();

  static ToolRequest request;  // static: the tool ends by exit(), its records stay reachable
  int type = 0;
  QmGetOpt parser(argc, argv, "?Hvqu", ' ', SimpleVector<string>(0, 5), 0, 1, 1);
  if (parser.check_valid_optlist() != 0) InternalErrors();
  char letter = 0;
  while (parser.next(&letter) != -1) {
    if (letter == 'u') {
      type = 1;
    } else if (letter == '@') {
      operands.read(frame, parser);
    } else {
      frame.common_option(letter, parser, request);
    }
  }
  auto* parms = fill(type);
  if (parms == nullptr) hooks.usage(1);
  frame.report(command->sendTransaction(parms, 2, nullptr), request, texts.sent, print_favor_refusal,
               texts.not_sent);
}

}  // namespace jobtools

#endif
