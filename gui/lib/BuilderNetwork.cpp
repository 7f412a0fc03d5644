// The builder's network window: the MPI and DEXI protocol forms, their sensitivity, the shared
// windows toggle, clearing, the commit of a protocol's statement and the reading of one.
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderSubWindows.h"
#include "BuilderWindow.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "Messages.h"
#include "Prompts.h"

// Runs the two protocol forms from tables of BuildField rows, each tying a widget to the setter
// that stores its value. Switching a protocol on just enables its form; network_commit later
// passes the adapter, the set toggles and the texts to the setters. In the other direction,
// network_show_step fills the forms from the step, and build_set_network takes a statement's text
// and writes both the step and, on request, the widgets. Programmatic toggle changes suppress
// callbacks, so labels and sensitivity are adjusted by hand beside them. The forms exist after
// Build_Network has run, and most helpers accept null widgets before that.
Widget network_window = nullptr;
Widget mpi = nullptr;
Widget dexi = nullptr;
// While this is not zero, refused_with_adapter turns down any attempt to switch a protocol on by
// its toggle. network_clear resets it.
int found_adapter = 0;

namespace {

constexpr int kSet = 33;

// Addresses of Motif's class variables, so the class pointers are read when a table is used and
// not while the tables are initialised.
WidgetClass* const kText = &xmTextWidgetClass;
WidgetClass* const kRadio = &xmRowColumnWidgetClass;
WidgetClass* const kEntry = &xmToggleButtonGadgetClass;

// Stores a setter in the table's untyped client data. Whoever calls it casts back to NumberSetter
// or TextSetter, so a row must be given a setter of exactly the type its reader expects.
template <class Setter>
XtPointer as_data(Setter setter) {
  return reinterpret_cast<XtPointer>(setter);
}
XtPointer number(long value) { return reinterpret_cast<XtPointer>(value); }

// The number is what commit_tables passes to the enclosing row's setter if this toggle is set.
BuildField entry(const char* name, long value, int help) {
  return {name, nullptr, nullptr, kEntry, XmNvalueChangedCallback, Build_Booger, number(value), nullptr, nullptr,
          nullptr, help};
}
// The setter sits in the row and the numbers in its kids, so one setter serves all choices of the
// row.
BuildField radio_row(const char* name, NumberSetter setter, BuildField* kids, int help) {
  return {name, nullptr, nullptr, kRadio, XmNentryCallback, Build_Get_Radio, as_data(setter), Radio_Args, nullptr, kids,
          help};
}
// The same setter is used in three ways: through Build_Get_String when the field is activated,
// again at commit, and directly by build_set_network.
BuildField text_row(const char* name, TextSetter setter, int help) {
  return {name, nullptr, nullptr, kText, XmNactivateCallback, Build_Get_String, as_data(setter), Text_Args, nullptr,
          nullptr, help};
}
// The null name stops the loops over these tables, so it has to come last in each.
BuildField end_field() { return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}; }

// The mode entries also decide whether a level can be chosen: a level is written only with US.
void mode_row(int n) {
  // Modes are numbered 0 and 1 for MPI and 2 and 3 for DEXI, with US odd in both. So 3 is DEXI
  // with US and enables the DEXI level row, while 2 disables it.
  cmdSetNetMode1(n);
  Widget form = n < 2 ? mpi : dexi;
  const char* protocol = n < 2 ? "MPI" : "DEXI";
  Widget level = form != nullptr ? XtNameToWidget(form, (std::string("*") + protocol + "_Level").c_str()) : nullptr;
  // The sensitivity is set on the level box's parent, so whatever else that parent holds is
  // switched with it.
  if (level != nullptr) XtSetSensitive(XtParent(level), n % 2 == 1);
}

// MPI and DEXI rows share the same setters, so their numbers must not overlap: usage and mode use
// 0 and 1 here and 2 and 3 for DEXI, and the levels use 0 to 2 and 3 to 5.
BuildField MpiUsage_Kids[] = {entry("MPI_Shared", 0, 191), entry("MPI_Not_Shared", 1, 191), end_field()};
BuildField MpiMode_Kids[] = {entry("MPI_IP", 0, 192), entry("MPI_US", 1, 192), end_field()};
BuildField MpiLevel_Kids[] = {entry("MPI_Low", 0, 215), entry("MPI_Average", 1, 215), entry("MPI_High", 2, 215),
                              end_field()};
BuildField DexiUsage_Kids[] = {entry("DEXI_Shared", 2, 191), entry("DEXI_Not_Shared", 3, 191), end_field()};
BuildField DexiMode_Kids[] = {entry("DEXI_IP", 2, 192), entry("DEXI_US", 3, 192), end_field()};
BuildField DexiLevel_Kids[] = {entry("DEXI_Low", 3, 215), entry("DEXI_Average", 4, 215), entry("DEXI_High", 5, 215),
                               end_field()};

// Declared ahead because the tables they return are defined further down, after the helpers those
// tables need.
BuildField* protocol_radio(const char* protocol);
BuildField* protocol_input(const char* protocol);

// A null form gives a null child, which lets callers ask before the network window has been built.
Widget child(Widget form, const std::string& name) {
  return form != nullptr ? XtNameToWidget(form, ("*" + name).c_str()) : nullptr;
}
// Both check boxes in the MPI form are called "button_0", so the parent's name is needed to tell
// them apart: "MPICK" for the protocol and "MPICKmpi_dexi" for the shared windows.
Widget toggle_of(Widget form, const char* protocol) { return child(form, std::string(protocol) + "CK.button_0"); }
Widget shared_toggle() { return child(mpi, "MPICKmpi_dexi.button_0"); }
// A toggle that does not exist counts as off, so without the window no protocol is selected.
bool toggle_on(Widget toggle) { return toggle != nullptr && XmToggleButtonGetState(toggle); }

void set_label(Widget widget, const char* text) {
  XmString label = XmStringCreateLocalized(const_cast<char*>(text));
  XtVaSetValues(widget, XmNlabelString, label, nullptr);
  XmStringFree(label);
}

void help_cb(Widget widget, XtPointer topic, XtPointer) { tkHelp(widget, static_cast<int>(reinterpret_cast<long>(topic))); }

// The combo box copies the items, so the strings made here are freed after they are set.
void set_combo_items(Widget combo, const std::vector<std::string>& names) {
  std::vector<XmString> items;
  for (const std::string& name : names) items.push_back(XmStringCreateLocalized(const_cast<char*>(name.c_str())));
  XtVaSetValues(combo, XmNitems, items.data(), XmNitemCount, static_cast<int>(items.size()), nullptr);
  for (XmString item : items) XmStringFree(item);
}
// The table fetched still belongs to the widget and is left alone; the converted texts are
// allocated for this function and freed one by one.
std::vector<std::string> combo_items(Widget combo) {
  XmStringTable table = nullptr;
  int count = 0;
  XtVaGetValues(combo, XmNitems, &table, XmNitemCount, &count, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    char* text = static_cast<char*>(XmStringUnparse(table[i], nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                    XmOUTPUT_ALL));
    names.emplace_back(text != nullptr ? text : "");
    XtFree(text);
  }
  return names;
}
// The editable part of a combo box is a text field widget, hence the XmTextField calls on the
// result elsewhere.
Widget combo_text(Widget combo) { return combo != nullptr ? XtNameToWidget(combo, "*Text") : nullptr; }

// Switches the toggle back off without notification, so the refusal does not trigger the callback
// again. On true the caller must stop, as the user has already been told why.
bool refused_with_adapter(Widget toggle) {
  if (found_adapter == 0) return false;
  XmToggleButtonSetState(toggle, False, False);
  builder_raise("requirements");
  builder_dialogue("error", "error", builder_format(kSet, 233, "4076-154  Cannot set both Adapter Requirement and Network."));
  return true;
}

}  // namespace

// Dragging a mode choice through mode_row instead of the plain setter is what keeps the level
// row's sensitivity in line with the mode.
BuildField NetMpiRadioButtons[] = {radio_row("MPI_Usage", cmdSetNetUsage1, MpiUsage_Kids, 191),
                                   radio_row("MPI_Mode", mode_row, MpiMode_Kids, 192),
                                   radio_row("MPI_Level", cmdSetNetSClass1, MpiLevel_Kids, 215), end_field()};
// The order matters: Instances must stay first and RcxtBlocks second, because bldCreate_Protocol,
// build_set_network and network_show_step address them by position.
BuildField NetMpiInput[] = {text_row("MPI_Instances", cmdSetMpiInstances, 249),
                            text_row("MPI_RcxtBlocks", cmdSetMpiRcxtBlocks, 277), end_field()};
BuildField NetDexiRadioButtons[] = {radio_row("DEXI_Usage", cmdSetNetUsage1, DexiUsage_Kids, 191),
                                    radio_row("DEXI_Mode", mode_row, DexiMode_Kids, 192),
                                    radio_row("DEXI_Level", cmdSetNetSClass1, DexiLevel_Kids, 215), end_field()};
BuildField NetDexiInput[] = {text_row("DEXI_Instances", cmdSetDexiInstances, 249),
                             text_row("DEXI_RcxtBlocks", cmdSetDexiRcxtBlocks, 277), end_field()};

namespace {
// Any name other than "DEXI" gets the MPI table, which is why clear_protocol and set_get_net check
// the name before they come here.
BuildField* protocol_radio(const char* protocol) {
  return strcmp(protocol, "DEXI") == 0 ? NetDexiRadioButtons : NetMpiRadioButtons;
}
BuildField* protocol_input(const char* protocol) { return strcmp(protocol, "DEXI") == 0 ? NetDexiInput : NetMpiInput; }
}  // namespace

// Covers the adapter list, the option rows and the text fields but not the protocol's own check
// box, which has to stay usable to switch the form on again.
void sensitize_protocol(Widget form, const char* protocol, int on) {
  if (form == nullptr) return;
  for (const char* suffix : {"CBlabel", "CBSW", "CB", "radiolabel", "radio", "text"}) {
    Widget widget = child(form, std::string(protocol) + suffix);
    if (widget != nullptr) XtSetSensitive(widget, on != 0);
  }
}

// Switching on enables the form and stores nothing yet; the values reach the step at commit.
// Switching off clears the protocol in the step immediately, though the form's entries stay
// visible.
void bldProtocol_cb(Widget toggle, XtPointer protocol_data, XtPointer) {
  const char* protocol = static_cast<const char*>(protocol_data);
  bool on = XmToggleButtonGetState(toggle);
  // Tested before anything is enabled, so a refused toggle leaves the form as it was.
  if (on && refused_with_adapter(toggle)) return;
  Widget form = strcmp(protocol, "DEXI") == 0 ? dexi : mpi;
  sensitize_protocol(form, protocol, on ? 1 : 0);
  if (!on) cmdClearNet(protocol);
}

// With shared windows the MPI form speaks for both protocols: its label becomes "MPI_DEXI" and the
// DEXI form is disabled as a whole.
void bldMPI_DEXI_cb(Widget toggle, XtPointer, XtPointer) {
  bool on = XmToggleButtonGetState(toggle);
  if (on && refused_with_adapter(toggle)) return;
  cmdSetNetMPI_DEXI(on ? 1 : 0);
  Widget mpi_toggle = toggle_of(mpi, "MPI");
  if (on) {
    if (mpi_toggle != nullptr) set_label(mpi_toggle, "MPI_DEXI");
    if (dexi != nullptr) XtSetSensitive(dexi, False);
    sensitize_protocol(dexi, "DEXI", 0);
  } else {
    if (mpi_toggle != nullptr) set_label(mpi_toggle, "MPI");
    if (dexi != nullptr) XtSetSensitive(dexi, True);
    // The DEXI fields come back if its check box is still set; otherwise just the form and its
    // check box become usable.
    if (toggle_on(toggle_of(dexi, "DEXI"))) sensitize_protocol(dexi, "DEXI", 1);
  }
}

// Builds one form inside its frame. Everything but the check boxes starts insensitive, to be
// enabled by sensitize_protocol, whose suffixes must match the widget names formed here.
Widget bldCreate_Protocol(Widget frame, const char* protocol, BuildField* radio, BuildField* input, int help) {
  std::string name = protocol;
  bool is_mpi = name == "MPI";
  Widget form = XtVaCreateWidget(protocol, xmFormWidgetClass, frame, nullptr);
  tkAddHelp(form, help);
  Widget check = XtVaCreateManagedWidget((name + "CK").c_str(), xmRowColumnWidgetClass, form, XmNtopAttachment,
                                         XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
  Widget toggle = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, check, nullptr);
  set_label(toggle, is_mpi ? "MPI     " : "DEXI");
  // The callback data must outlive this call, so string literals are passed and not the local
  // name's buffer.
  XtAddCallback(toggle, XmNvalueChangedCallback, bldProtocol_cb, const_cast<char*>(is_mpi ? "MPI" : "DEXI"));
  tkAddHelp(check, 189);
  // The shared windows check box exists in the MPI form alone, and shared_toggle looks for it
  // there.
  if (is_mpi) {
    Widget shared = XtVaCreateManagedWidget((name + "CKmpi_dexi").c_str(), xmRowColumnWidgetClass, form,
                                            XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET,
                                            XmNleftWidget, check, nullptr);
    Widget share = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, shared, nullptr);
    set_label(share, xq_catalogue_text(nullptr, 34, 126, "Share windows between MPI and DEXI"));
    XtAddCallback(share, XmNvalueChangedCallback, bldMPI_DEXI_cb, nullptr);
    tkAddHelp(shared, 248);
  }
  Widget label = XtVaCreateManagedWidget((name + "CBlabel").c_str(), xmLabelWidgetClass, form, XmNtopAttachment,
                                         XmATTACH_WIDGET, XmNtopWidget, check, XmNleftAttachment, XmATTACH_FORM,
                                         nullptr);
  set_label(label, xq_catalogue_text(nullptr, 34, 89, "Adapter/Network"));
  XtSetSensitive(label, False);
  Arg arguments[2];
  XtSetArg(arguments[0], XmNcomboBoxType, XmCOMBO_BOX);
  // Zero-based positions let build_set_network pass an index into the item list directly as the
  // selected position.
  XtSetArg(arguments[1], XmNpositionMode, XmZERO_BASED);
  Widget combo = XmCreateComboBox(form, const_cast<char*>((name + "CB").c_str()), arguments, 2);
  XtVaSetValues(combo, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                XmNbottomAttachment, XmATTACH_FORM, nullptr);
  set_combo_items(combo, builder_info.networks);
  // Text typed into the combo box passes through tkName before it is accepted.
  if (Widget field = combo_text(combo)) XtAddCallback(field, XmNmodifyVerifyCallback, tkName, nullptr);
  XtSetSensitive(combo, False);
  tkAddHelp(combo, 190);
  tkAddHelp(label, 190);
  XtManageChild(combo);
  Widget radio_label = XtVaCreateManagedWidget((name + "radiolabel").c_str(), xmLabelWidgetClass, form,
                                               XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, check,
                                               XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, combo, nullptr);
  set_label(radio_label, xq_catalogue_text(nullptr, 34, 90, "Optional Settings"));
  XtSetSensitive(radio_label, False);
  Widget radio_form = XtVaCreateWidget((name + "radio").c_str(), xmFormWidgetClass, form, XmNtopAttachment,
                                       XmATTACH_WIDGET, XmNtopWidget, radio_label, XmNleftAttachment, XmATTACH_WIDGET,
                                       XmNleftWidget, combo, XmNrightAttachment, XmATTACH_FORM, nullptr);
  // The first row is given the form as its anchor; the later rows pass null.
  for (int i = 0; radio[i].name != nullptr; i++) bldCreate_Field(radio_form, &radio[i], i == 0 ? radio_form : nullptr, 0, false);
  XtManageChild(radio_form);
  XtSetSensitive(radio_form, False);
  // The level row needs its own switch. Enabling the protocol enables the surrounding form, and
  // without this the levels would become available before US was chosen.
  if (Widget level = XtNameToWidget(radio_form, ("*" + name + "_Level").c_str())) XtSetSensitive(XtParent(level), False);
  Widget text_form = XtVaCreateWidget((name + "text").c_str(), xmFormWidgetClass, form, XmNtopAttachment,
                                      XmATTACH_WIDGET, XmNtopWidget, radio_form, XmNleftAttachment, XmATTACH_WIDGET,
                                      XmNleftWidget, combo, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                                      XmATTACH_FORM, nullptr);
  for (int i = 0; input[i].name != nullptr; i++) {
    Widget field = bldCreate_Field(text_form, &input[i], i == 0 ? text_form : nullptr, 1, true);
    // The first field, Instances, gets a different check from the second because it can also hold
    // the word "max".
    if (field != nullptr) XtAddCallback(field, XmNmodifyVerifyCallback, i == 0 ? tkDgtMaxo : tkDgto, nullptr);
  }
  XtManageChild(text_form);
  XtSetSensitive(text_form, False);
  // Managed last, when all parts are attached, so the form is laid out once.
  XtManageChild(form);
  return form;
}

// The first call builds the window and returns. Later calls reread the configuration, add new
// networks to both lists and raise the window.
void Build_Network(Widget, XtPointer, XtPointer) {
  if (network_window == nullptr) {
    Widget parent = job_build_window != nullptr ? job_build_window : toplevel;
    // Close carries no commit of its own here; the forms are read when network_commit is called.
    const ActionAreaItem buttons[] = {{"Close", 0, nullptr, nullptr, 0}, {"Help", 0, help_cb, number(182), 0}};
    Widget work = tkCreate_Custom_Dialogue(parent, "network", buttons, 2, true);
    network_window = XtParent(XtParent(work));
    XtVaSetValues(work, XmNfractionBase, 100, nullptr);
    // The MPI frame ends at position 50 of 100 and the DEXI frame is attached beneath it, so they
    // share the height about equally.
    Widget top = XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_POSITION,
                                         XmNtopPosition, 1, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition,
                                         50, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         nullptr);
    Widget bottom = XtVaCreateManagedWidget("dexifrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_WIDGET,
                                            XmNtopWidget, top, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                                            XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    mpi = bldCreate_Protocol(top, "MPI", NetMpiRadioButtons, NetMpiInput, 187);
    dexi = bldCreate_Protocol(bottom, "DEXI", NetDexiRadioButtons, NetDexiInput, 188);
    XtManageChild(work);
    return;
  }
  xq_get_builder_config(MyUserName);
  // Names are added to a list but not removed, and the items are set again just when something was
  // added. A list of a and b with networks b and c becomes a, b, c.
  for (Widget form : {mpi, dexi}) {
    Widget combo = child(form, std::string(form == mpi ? "MPI" : "DEXI") + "CB");
    if (combo == nullptr) continue;
    std::vector<std::string> names = combo_items(combo);
    bool grown = false;
    for (const std::string& name : builder_info.networks) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
        grown = true;
      }
    }
    if (grown) set_combo_items(combo, names);
  }
  subwindow_raise("network");
}

// Resets one form's widgets and disables it. The step's network data is not cleared here.
void clear_protocol(Widget form, const char* protocol) {
  // Without configured networks there is nothing to select, and the form is left untouched.
  if (builder_info.networks.empty() || form == nullptr) return;
  if (strcmp(protocol, "MPI") != 0 && strcmp(protocol, "DEXI") != 0) {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "Cannot clear radio buttons for unknown protocol %s\n", protocol);
    return;
  }
  // The last False suppresses bldProtocol_cb, which would otherwise clear the protocol in the step
  // as well.
  if (Widget toggle = toggle_of(form, protocol)) XmToggleButtonSetState(toggle, False, False);
  sensitize_protocol(form, protocol, 0);
  Widget combo = child(form, std::string(protocol) + "CB");
  if (combo != nullptr) {
    // Both parts of the combo box are reset, since a list selection and the typed text are
    // separate.
    Widget list = XtNameToWidget(combo, "*List");
    if (list != nullptr) XmListDeselectAllItems(list);
    if (Widget field = combo_text(combo)) XmTextFieldSetString(field, const_cast<char*>(""));
  }
  for (BuildField* row = protocol_input(protocol); row->name != nullptr; row++) {
    if (row->widget != nullptr) XmTextSetString(row->widget, const_cast<char*>(""));
  }
  for (BuildField* row = protocol_radio(protocol); row->name != nullptr; row++) {
    // Every toggle goes off, so after clearing no choice is marked in any radio row.
    for (BuildField* kid = row->children; kid != nullptr && kid->name != nullptr; kid++) {
      if (kid->widget != nullptr) XmToggleButtonGadgetSetState(kid->widget, False, False);
    }
  }
}

// Passes the protocol and its adapter to the step, and returns 1 if the name is unknown or no
// adapter was given.
int set_get_net(Widget form, const char* protocol) {
  if (strcmp(protocol, "MPI") != 0 && strcmp(protocol, "DEXI") != 0) {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "An unknown network protocol %s was used.\n", protocol);
    return 1;
  }
  // Comes before the adapter type is set, in the same order as in build_set_network.
  cmdSetNet(protocol);
  Widget field = combo_text(child(form, std::string(protocol) + "CB"));
  char* value = field != nullptr ? XmTextFieldGetString(field) : nullptr;
  std::string type = value != nullptr ? value : "";
  XtFree(value);
  // An empty adapter brings the window to the front, shows an error and records it in
  // found_errors.
  if (type.empty()) {
    builder_raise("network");
    builder_dialogue("error", "error",
                     builder_format(kSet, 228, "You must select or enter a value for the Adapter/Network Selection Box."));
    found_errors = 1;
    return 1;
  }
  if (strcmp(protocol, "MPI") == 0) {
    cmdSetMPINetType(type.c_str());
  } else {
    cmdSetDEXINetType(type.c_str());
  }
  return 0;
}

namespace {
// Reads each widget's present state instead of relying on earlier callbacks. That matters because
// toggles set by the program do not notify, so their values may not have been sent.
void commit_tables(const char* protocol) {
  for (BuildField* row = protocol_radio(protocol); row->name != nullptr; row++) {
    for (BuildField* kid = row->children; kid != nullptr && kid->name != nullptr; kid++) {
      if (kid->widget != nullptr && XmToggleButtonGadgetGetState(kid->widget)) {
        // The row supplies the setter and the set toggle its number: with MPI_US set, mode_row is
        // called with 1.
        reinterpret_cast<NumberSetter>(row->client_data)(static_cast<int>(reinterpret_cast<long>(kid->client_data)));
      }
    }
  }
  for (BuildField* row = protocol_input(protocol); row->name != nullptr; row++) {
    if (row->widget != nullptr) Build_Get_String(row->widget, row->client_data, nullptr);
  }
}
}  // namespace

// Returns how many selected protocols failed in set_get_net, from 0 to 2. The options of a form
// are committed even if its adapter was missing.
int network_commit() {
  int failed = 0;
  bool mpi_on = toggle_on(toggle_of(mpi, "MPI"));
  bool dexi_on = toggle_on(toggle_of(dexi, "DEXI"));
  if (mpi_on) {
    failed += set_get_net(mpi, "MPI");
    commit_tables("MPI");
  }
  if (dexi_on) {
    // A scheduler type that is not set is compared as an empty string.
    const char* type = config_info.scheduler_type != nullptr ? config_info.scheduler_type : "";
    // With this scheduler, two protocols at once are an error. It is recorded in found_errors and
    // does not add to the returned count, and the DEXI form is still committed.
    if (mpi_on && strcasecmp(type, "QM_DEFAULT") == 0) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 30, 4,
                     "%1$s: 4083-853 The default scheduler does not support multiple adapter requirements.\n",
                     "xqmill");
      found_errors = 1;
    }
    failed += set_get_net(dexi, "DEXI");
    commit_tables("DEXI");
  }
  return failed;
}

// Tells whether a network statement is wanted. Without configured networks, without a step, or
// with a job type other than 1, the answer is 0 whatever the check boxes show.
int network_selected() {
  if (builder_info.networks.empty() || BuilderProcs == nullptr || BuilderProcs->job_type != 1) return 0;
  return toggle_on(toggle_of(mpi, "MPI")) || toggle_on(toggle_of(dexi, "DEXI")) ? 1 : 0;
}

// The shared windows state is undone first. Its toggle is reset without notification, so the label
// and the DEXI form's sensitivity, normally handled by bldMPI_DEXI_cb, are restored here by hand.
void network_clear() {
  Widget shared = shared_toggle();
  if (toggle_on(shared)) {
    XmToggleButtonSetState(shared, False, False);
    if (Widget mpi_toggle = toggle_of(mpi, "MPI")) set_label(mpi_toggle, "MPI");
    if (dexi != nullptr) XtSetSensitive(dexi, True);
  }
  clear_protocol(mpi, "MPI");
  clear_protocol(dexi, "DEXI");
  found_adapter = 0;
}

// Reads a statement such as "css0,not_shared,us,instances=2" into the step. The first part is the
// adapter and the rest may come in any order. With showing set the form is updated as well; with 0
// no widget is needed.
void build_set_network(Widget form, int protocol_number, const char* value, const char* path, int showing) {
  const char* protocol = protocol_number == 1 ? "DEXI" : "MPI";
  std::string lower = value != nullptr ? value : "";
  // Lower case throughout, so the words below match however the statement was written.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= lower.size() && parts.size() < 5) {
    size_t comma = lower.find(',', at);
    std::string part = lower.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // An empty part is dropped except at the front, where it holds the adapter's place: "css0,,us"
    // gives css0 and us, while ",us" gives an empty adapter and us. At most five parts are kept.
    if (!part.empty() || parts.empty()) parts.push_back(part);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::string type = parts.empty() ? "" : parts[0];
  Widget toggle = toggle_of(form, protocol);
  Widget combo = child(form, std::string(protocol) + "CB");
  if (showing) {
    // When the form is to be updated but does not exist, the statement is reported and dropped
    // before the step is changed.
    if (toggle == nullptr || combo == nullptr) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 219, "4076-140  Problem setting network.%1$s from %2$s. It is ignored.\n",
                     protocol, path != nullptr ? path : "");
      return;
    }
    std::vector<std::string> items = combo_items(combo);
    auto found = std::find(items.begin(), items.end(), type);
    if (found != items.end()) {
      // The found index fits as it is because the combo box counts positions from zero.
      XtVaSetValues(combo, XmNselectedPosition, static_cast<int>(found - items.begin()), nullptr);
    } else {
      // An unknown adapter draws a message but is still shown and stored, so a statement naming
      // one is not lost.
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 220,
                     "4076-141 %1$s is not a configured adapter name or network type. Verify the network statement "
                     "before submitting the job.\n",
                     type.c_str());
    }
    if (Widget field = combo_text(combo)) XmTextFieldSetString(field, const_cast<char*>(type.c_str()));
    XmToggleButtonSetState(toggle, True, False);
    sensitize_protocol(form, protocol, 1);
    // Old choices are removed first, as the parts that follow switch entries on and do not switch
    // their siblings off.
    for (const char* name : {"_Shared", "_Not_Shared", "_IP", "_US", "_Low", "_Average", "_High"}) {
      if (Widget entry = child(form, std::string(protocol) + name)) XmToggleButtonGadgetSetState(entry, False, False);
    }
  }
  // Sent before the adapter and the options so the protocol is named first, as set_get_net does.
  cmdSetNet(protocol);
  if (protocol_number == 1) {
    cmdSetDEXINetType(type.c_str());
  } else {
    cmdSetMPINetType(type.c_str());
  }
  BuildField* input = protocol_input(protocol);
  // Marks an option's toggle without its callback; the setter is called beside it, so the step is
  // written with or without a window.
  auto show_entry = [&](const char* name) {
    if (!showing) return;
    if (Widget entry = child(form, std::string(protocol) + name)) XmToggleButtonGadgetSetState(entry, True, False);
  };
  for (size_t i = 1; i < parts.size() && i < 5; i++) {
    std::string part = parts[i];
    size_t start = part.find_first_not_of(" \t");
    part = start == std::string::npos ? "" : part.substr(start);
    // Compares just the beginning of the part, so trailing blanks or text do not matter.
    // "not_shared" does not begin with "shared", so the two tests cannot be mistaken for each
    // other.
    auto starts = [&](const char* word) { return part.compare(0, strlen(word), word) == 0; };
    std::string tagged;
    if (starts("not_shared")) {
      show_entry("_Not_Shared");
      // The protocol is put in front of the option, which gives names such as "MPI_not_shared".
      cmdSetNetUsage((std::string(protocol) + "_not_shared").c_str());
    } else if (starts("shared")) {
      show_entry("_Shared");
      cmdSetNetUsage((std::string(protocol) + "_shared").c_str());
    } else if (starts("us")) {
      show_entry("_US");
      cmdSetNetMode((std::string(protocol) + "_US").c_str());
      if (showing) {
        // Toggles set here do not notify, so mode_row does not run and the level row has to be
        // enabled directly.
        if (Widget level = child(form, std::string(protocol) + "_Level")) XtSetSensitive(XtParent(level), True);
      }
    } else if (starts("ip")) {
      show_entry("_IP");
      cmdSetNetMode((std::string(protocol) + "_IP").c_str());
    } else if (starts("low") || starts("average") || starts("high")) {
      const char* level = starts("low") ? "low" : starts("average") ? "average" : "high";
      const char* entry_name = starts("low") ? "_Low" : starts("average") ? "_Average" : "_High";
      show_entry(entry_name);
      cmdSetNetSClass((std::string(protocol) + "_" + level).c_str());
    } else if (starts("rcxtblocks")) {
      // "rcxtblocks=4" yields "4". A missing "=" or a negative number yields an empty text, which
      // is what the field and the setter then receive.
      size_t equals = part.find('=');
      std::string number = equals == std::string::npos ? "" : part.substr(equals + 1);
      if (!number.empty() && atoi(number.c_str()) < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 320, "4076-110 rCxt Blocks, %1$s, is not valid.  It is ignored.\n",
                       number.c_str());
        number.clear();
      }
      if (showing && input[1].widget != nullptr) XmTextSetString(input[1].widget, const_cast<char*>(number.c_str()));
      // Calls the setter straight from the table, so the value is stored even if the field has no
      // widget.
      reinterpret_cast<TextSetter>(input[1].client_data)(number.c_str());
    } else if (starts("instances")) {
      size_t equals = part.find('=');
      // Without "=" the part is skipped silently, and an instances value set earlier stays.
      if (equals == std::string::npos) continue;
      std::string word = part.substr(equals + 1);
      // Cut at the first blank, so "instances=2 " gives "2".
      word = word.substr(0, word.find_first_of(" \t"));
      // Accepts "max" or a number of at least 1. For "instances=0" a message is issued, and the
      // field and the setter get an empty text.
      if (strcasecmp(word.c_str(), "max") != 0 && atoi(word.c_str()) < 1) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 302, "4076-108 Instances, %1$s, is not valid.  It is ignored.\n",
                       word.c_str());
        word.clear();
      }
      if (showing && input[0].widget != nullptr) XmTextSetString(input[0].widget, const_cast<char*>(word.c_str()));
      reinterpret_cast<TextSetter>(input[0].client_data)(word.c_str());
    } else {
      // An unknown option is reported and the loop goes on, so the remaining parts still take
      // effect.
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 276,
                     "4076-142  %1$s is not a valid adapter usage, mode, level, or instance. It is ignored.\n",
                     part.c_str());
    }
  }
}

// Copies the step's network data into the forms without calling any setter. It does nothing before
// the window has been built.
void network_show_step() {
  BuilderProc* step = BuilderProcs;
  if (step == nullptr || mpi == nullptr) return;
  // Starting from cleared forms means a protocol absent from this step does not keep the entries
  // of the one shown before.
  network_clear();
  if (step->mpi_dexi == 1) {
    if (Widget shared = shared_toggle()) {
      // No callback runs for this change, so the label and the DEXI form's sensitivity follow by
      // hand, as in bldMPI_DEXI_cb.
      XmToggleButtonSetState(shared, True, False);
      if (Widget mpi_toggle = toggle_of(mpi, "MPI")) set_label(mpi_toggle, "MPI_DEXI");
      if (dexi != nullptr) XtSetSensitive(dexi, False);
    }
  }
  for (int which = 0; which < 2; which++) {
    const NetBlock& block = which == 0 ? step->net_mpi : step->net_dexi;
    // A block without a protocol is not in use, and its form stays cleared and disabled.
    if (!block.protocol) continue;
    Widget form = which == 0 ? mpi : dexi;
    const char* protocol = which == 0 ? "MPI" : "DEXI";
    Widget toggle = toggle_of(form, protocol);
    Widget combo = child(form, std::string(protocol) + "CB");
    if (toggle == nullptr || combo == nullptr) continue;
    XmToggleButtonSetState(toggle, True, False);
    sensitize_protocol(form, protocol, 1);
    if (Widget field = combo_text(combo)) {
      // The adapter goes into the text part as stored, so one that is missing from the list can
      // still be shown.
      XmTextFieldSetString(field, const_cast<char*>(block.network_type.value_or("").c_str()));
    }
    auto on = [&](const char* suffix) {
      if (Widget entry = child(form, std::string(protocol) + suffix)) XmToggleButtonGadgetSetState(entry, True, False);
    };
    // A value other than "shared" is shown as not shared, and a missing one leaves both entries
    // off.
    if (block.usage) on(strcasecmp(block.usage->c_str(), "shared") == 0 ? "_Shared" : "_Not_Shared");
    if (block.mode) {
      bool us = strcasecmp(block.mode->c_str(), "US") == 0;
      on(us ? "_US" : "_IP");
      // Must come after sensitize_protocol. The level row is enabled for US and disabled for any
      // other mode, as mode_row does for a user's choice.
      if (Widget level = child(form, std::string(protocol) + "_Level")) XtSetSensitive(XtParent(level), us);
    }
    if (block.level) {
      const std::string& level = *block.level;
      // "low" and "average" are matched in either case, and whatever else is stored shows as high.
      on(strcasecmp(level.c_str(), "low") == 0 ? "_Low" : strcasecmp(level.c_str(), "average") == 0 ? "_Average" : "_High");
    }
    BuildField* input = protocol_input(protocol);
    if (input[0].widget != nullptr) {
      // A value missing from the step blanks the field. Position 0 is Instances and 1 is
      // RcxtBlocks, as laid down in the input tables.
      XmTextSetString(input[0].widget, const_cast<char*>(block.instances.value_or("").c_str()));
    }
    if (input[1].widget != nullptr) {
      XmTextSetString(input[1].widget, const_cast<char*>(block.rcxtblocks.value_or("").c_str()));
    }
  }
}
