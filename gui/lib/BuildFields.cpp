/*
 * Turns static BuildField descriptors into Motif rows and routes what the user enters back to
 * setter functions. bldCreate_Field lays out a form with a label and calls add_widget for the
 * input and for the controls that belong to it; add_widget applies the descriptor's arguments and
 * callback. When the user edits a field, Build_Get_String or Build_Get_Radio reads the value and
 * hands it to the setter carried as client data. Rows find their neighbour through last_form, so
 * the rows of one container have to be created one after another, starting with one anchored to
 * the parent.
 */
#include "BuildFields.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>

#include <cstring>
#include <vector>

#include "GuiState.h"
#include "Menus.h"
#include "Prompts.h"

const FieldArg Text_Args[] = {{XmNcursorPosition, 0}, {XmNcursorPositionVisible, True}, {nullptr, 0}};
const FieldArg Radio_Args[] = {{XmNradioBehavior, True},
                               {XmNradioAlwaysOne, True},
                               {XmNorientation, XmVERTICAL},
                               {XmNnumColumns, 1},
                               {nullptr, 0}};
const FieldArg QM_Button_Args[] = {{XmNmarginLeft, 2}, {XmNmarginRight, 2}, {XmNalignment, XmALIGNMENT_CENTER},
                                   {nullptr, 0}};

namespace {

// The last form bldCreate_Field made: the next row of a column goes below it, the next box of a
// row to its right.
Widget last_form = nullptr;

// Motif's class pointers are variables, so a static table holds their addresses and the class is
// read here at run time. The match is exact: a subclass does not count.
bool is_class(const BuildField* descriptor, WidgetClass widget_class) {
  return descriptor->widget_class != nullptr && *descriptor->widget_class == widget_class;
}

void next_group(Widget widget, XtPointer, XtPointer) { XmProcessTraversal(widget, XmTRAVERSE_NEXT_TAB_GROUP); }

// Up and Down move to the previous and next field group.
void bind_up_down(Widget text) {
  // Parsed once and shared by all text fields. The override merges these two keys into the
  // widget's table, so its other key bindings stay.
  static XtTranslations moves = XtParseTranslationTable(
      "<Key>osfUp: prev-tab-group()\n<Key>osfDown: next-tab-group()\n");
  XtOverrideTranslations(text, moves);
}

}  // namespace

// The descriptor must have a widget class for any control, since the creation call dereferences
// it; arguments and callback may be null.
Widget add_widget(Widget parent, const char* name, BuildField* descriptor) {
  std::vector<Arg> arguments;
  for (const FieldArg* arg = descriptor->arguments; arg != nullptr && arg->name != nullptr; arg++) {
    Arg one;
    XtSetArg(one, const_cast<String>(arg->name), arg->value);
    arguments.push_back(one);
  }
  XmString empty = nullptr;
  if (is_class(descriptor, xmLabelWidgetClass)) {
    empty = XmStringCreateLocalized(const_cast<char*>(""));
    Arg one;
    XtSetArg(one, XmNlabelString, empty);
    arguments.push_back(one);
  }
  Widget widget;
  // XmCreateComboBox returns an unmanaged widget, hence the separate manage call that the other
  // branch does not need.
  if (is_class(descriptor, xmComboBoxWidgetClass)) {
    widget = XmCreateComboBox(parent, const_cast<char*>(name), arguments.data(), static_cast<Cardinal>(arguments.size()));
    XtManageChild(widget);
  } else {
    widget = XtCreateManagedWidget(name, *descriptor->widget_class, parent, arguments.data(),
                                   static_cast<Cardinal>(arguments.size()));
  }
  // The label keeps its own copy of the compound string, so this one is freed, but only after
  // creation has read it.
  if (empty != nullptr) XmStringFree(empty);
  if (descriptor->callback != nullptr && descriptor->callback_list != nullptr) {
    Widget target = is_class(descriptor, xmLabelWidgetClass) ? XtNameToWidget(widget, "*Text") : widget;
    if (target != nullptr) XtAddCallback(target, descriptor->callback_list, descriptor->callback, descriptor->client_data);
  }
  descriptor->widget = widget;
  return widget;
}

Widget bldCreate_Field(Widget parent, BuildField* descriptor, Widget anchor, int layout, bool narrow) {
  if (descriptor == nullptr || descriptor->name == nullptr) return nullptr;
  // The prefix test covers every name starting with "Cluster". It returns before last_form
  // changes, so the next row attaches to the last row really made.
  if (config_info.local_cluster == nullptr && strncmp(descriptor->name, "Cluster", 7) == 0) return nullptr;
  bool column = layout == 1;
  bool first = anchor == parent;
  // A sibling given as anchor wins over last_form. With a null anchor, last_form must be a child
  // of the same parent, because a form can only attach to its siblings.
  Widget previous = anchor != nullptr && !first ? anchor : last_form;
  // The fraction base of 100 makes the positions below percentages. The form stays unmanaged until
  // its children are attached, so it is laid out once.
  Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, XmNleftOffset, 8, nullptr);
  tkAddHelp(form, descriptor->help);
  if (column) {
    XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    if (first || previous == nullptr) {
      XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, nullptr);
    } else {
      XtVaSetValues(form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, previous, nullptr);
    }
  } else {
    XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    if (first || previous == nullptr) {
      XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, nullptr);
    } else {
      XtVaSetValues(form, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, previous, nullptr);
    }
  }
  last_form = form;
  Widget label;
  if (column) {
    label = XtVaCreateManagedWidget(descriptor->name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_END,
                                    XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment,
                                    XmATTACH_POSITION, XmNrightPosition, 30, XmNtopAttachment, XmATTACH_FORM,
                                    XmNbottomAttachment, XmATTACH_FORM, nullptr);
  } else {
    label = XtVaCreateManagedWidget(descriptor->name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_BEGINNING,
                                    XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                    XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 5, XmNbottomAttachment,
                                    XmATTACH_POSITION, XmNbottomPosition, 15, nullptr);
  }
  Widget input = add_widget(form, "input", descriptor);
  if (is_class(descriptor, xmTextWidgetClass)) {
    bind_up_down(input);
    XtVaSetValues(input, XmNnavigationType, XmEXCLUSIVE_TAB_GROUP, nullptr);
    // Return in a single-line field moves on to the next group, as Down does.
    XtAddCallback(input, XmNactivateCallback, next_group, nullptr);
    // Motif calls modify-verify callbacks before a change takes effect, so the change can still be
    // refused there; the field named "Comment" goes without this one.
    if (strcmp(descriptor->name, "Comment") != 0) XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
  }
  if (column) {
    XtVaSetValues(input, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label, XmNtopAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_FORM, nullptr);
    if (narrow) {
      XtVaSetValues(input, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 80, nullptr);
    } else {
      XtVaSetValues(input, XmNrightAttachment, XmATTACH_FORM, nullptr);
    }
  } else {
    XtVaSetValues(input, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 18, XmNbottomAttachment, XmATTACH_FORM,
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  }
  bool combo = is_class(descriptor, xmComboBoxWidgetClass);
  for (BuildField* child = descriptor->children; child != nullptr && child->name != nullptr; child++) {
    bool choices = child->kind != nullptr && strcmp(child->kind, "choices") == 0;
    // The first choices entry of a combo box makes no button: its callback runs once, right now,
    // with the combo box as widget and null call data. Other choices entries become a button to
    // the right of the input.
    if (choices && combo && child == descriptor->children) {
      if (child->callback != nullptr) child->callback(input, child->client_data, nullptr);
    } else if (choices) {
      Widget button = add_widget(form, child->name, child);
      XtVaSetValues(button, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, input, XmNtopAttachment,
                    XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    } else {
      // Remaining children, such as radio entries, are created inside the input itself, each
      // followed by its "childinput" controls, so table order is display order.
      add_widget(input, child->name, child);
      for (BuildField* beside = child->children; beside != nullptr && beside->name != nullptr; beside++) {
        if (beside->kind != nullptr && strcmp(beside->kind, "childinput") == 0) add_widget(input, beside->name, beside);
      }
    }
  }
  XtManageChild(form);
  return input;
}

void Build_Get_String(Widget widget, XtPointer setter, XtPointer) {
  // Motif allocates this copy and it is freed below, so a setter must copy the text if it wants to
  // keep it.
  char* text = XmTextGetString(widget);
  if (setter != nullptr) reinterpret_cast<TextSetter>(setter)(text);
  XtFree(text);
}

void Build_Get_Radio(Widget, XtPointer setter, XtPointer call_data) {
  auto* entry = static_cast<XmRowColumnCallbackStruct*>(call_data);
  if (entry == nullptr || setter == nullptr) return;
  auto* toggle = reinterpret_cast<XmToggleButtonCallbackStruct*>(entry->callbackstruct);
  // Only a user's choice counts, and only the entry it switched on.
  if (toggle == nullptr || toggle->event == nullptr || !toggle->set) return;
  reinterpret_cast<NumberSetter>(setter)(static_cast<int>(reinterpret_cast<long>(entry->data)));
}

// Radio entries still need a callback: the row column takes entry->data in Build_Get_Radio from
// the client data registered with it.
void Build_Booger(Widget, XtPointer, XtPointer) {}
