// Shared objects for the stream tests: a Widget is a Context with a name (its key), an integer,
// a 64-bit integer, an optional child Widget and a ContextList of Widgets, each routed as an item.
// Decoded Widgets are made through the allocation hook of kWidgetType, registered on first use.
#ifndef QM_QMAPI_XDR_TESTS_WIDGETS_H
#define QM_QMAPI_XDR_TESTS_WIDGETS_H

#include <atomic>
#include <string>

#include "qm/Context.h"
#include "qm/ContextAlloc.h"
#include "qm/ElementKinds.h"
#include "qm/Stream.h"
#include "util/ContextList.h"

// Test-only sub_type and codes (outside every range of the code table's rows).
constexpr int kWidgetType = 200;
constexpr int kWidgetName = 48291;
constexpr int kWidgetValue = 48292;
constexpr int kWidgetBig = 48293;
constexpr int kWidgetChild = 48294;
constexpr int kWidgetChildren = 48295;

class Widget : public Context {
 public:
  static std::atomic<int> live;

  explicit Widget(const char* name = "", int value = 0) : name(name), value(value) {
    ++live;
    // Elements of a widget's list are also held by the tests: clearing releases them.
    children.setDeleteOnClear(0);
  }
  ~Widget() override {
    if (child != nullptr) child->rel_ref("Widget::~Widget");
    --live;
  }

  // The label of the latest reference change of any Widget.
  static std::string last_label;
  int get_ref(const char* label) override {
    last_label = label != nullptr ? label : "NULL";
    return Context::get_ref(label);
  }
  int rel_ref(const char* label) override {
    last_label = label != nullptr ? label : "NULL";
    return Context::rel_ref(label);
  }

  int sub_type() override { return kWidgetType; }
  const char* type_name() const override { return "Widget"; }

  // --- What ContextList asks of its elements ---------------------------------------------------
  Element* key() { return Element::allocate_string(name); }
  int matches(Element* key) {
    string text;
    key->to_string(text);
    return text == name;
  }
  int enableRoute() { return route_enabled; }
  int routeFastPath(QmStream& stream) override { return stream.route(name) && stream.route(value); }

  // --- Items -------------------------------------------------------------------------------------
  int encode(QmStream& stream) override {
    int codes[] = {kWidgetName, kWidgetValue, kWidgetBig, kWidgetChild, kWidgetChildren};
    for (int code : codes) {
      if (code == kWidgetChild && child == nullptr) continue;
      if (!stream.wants(code) && code != kWidgetName) continue;
      if (!route_variable(stream, code)) return 0;
    }
    return 1;
  }
  Element* fetch(QM_Specification code) override {
    switch (code) {
      case kWidgetName:
        return Element::allocate_string(name);
      case kWidgetValue:
        return Element::allocate_int(value);
      case kWidgetBig:
        return Element::allocate_int64(big);
      case kWidgetChild:
        return child;
      case kWidgetChildren:
        return &children;
      default:
        return nullptr;
    }
  }
  int decode(QM_Specification code, QmStream& stream) override {
    if (code != kWidgetChildren) return Context::decode(code, stream);
    Element* into = &children;
    return Element::route_decode(stream, into);
  }
  int do_insert(QM_Specification code, Element* element) override {
    switch (code) {
      case kWidgetName:
        element->to_string(name);
        break;
      case kWidgetValue:
        element->to_int(value);
        break;
      case kWidgetBig:
        element->to_int64(big);
        break;
      case kWidgetChild:
        set_child(dynamic_cast<Widget*>(element));
        break;
      default:
        break;
    }
    return 1;
  }

  void set_child(Widget* widget) {
    if (widget != nullptr) widget->get_ref("Widget::set_child");
    if (child != nullptr) child->rel_ref("Widget::set_child");
    child = widget;
  }

  static Context* make() { return new Widget; }
  static void register_maker() { register_context_alloc(kWidgetType, make); }

  string name;
  int value;
  long long big = 0;
  Widget* child = nullptr;
  ContextList<Widget> children;
  int route_enabled = 1;
};

inline std::atomic<int> Widget::live{0};
inline std::string Widget::last_label;

#endif
