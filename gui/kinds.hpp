// The element kinds of the layer. Each user_* method is what a user action
// does to the element (its state, then its callback); the widgets of the
// FLTK backend call them with show = false (the widget shows the change
// already), the drivers and the probe with show = true.
#pragma once

#include <string>
#include <vector>

#include "gui/element.hpp"

namespace gui::detail {

// The pixels the layer adds around texts.
constexpr int button_pad_w = 6, button_pad_h = 4;
constexpr int input_pad = 4;
constexpr int frame_border = 4;
constexpr int tabs_border = 2;
constexpr int split_bar = 5;
constexpr int toggle_box = 20;

class DialogElement : public Element {
 public:
  DialogElement() : Element("dialog") {}
  bool is_dialog() const override { return true; }
  bool check(const AttrName& n, const std::string& v) override;
  Size content_size(Metrics& m) override;
  void place(const Rect& r, Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  // The menu bar's element, when MENU names one.
  Element* menu() const;
  int menu_height(Metrics& m);
  // As the window manager closes it: CLOSE_CB, then hidden unless IGNORE.
  int user_close();
  bool shown = false;
  bool laid_out = false;
};

class BoxElement : public Element {
 public:
  explicit BoxElement(bool horizontal)
      : Element(horizontal ? "hbox" : "vbox"), horizontal(horizontal) {}
  Size content_size(Metrics& m) override;
  void place(const Rect& r, Metrics& m) override;
  Dir expand() const override;
  bool horizontal;
};

// A container of one child or of several children laid over each other.
class ContainerElement : public Element {
 public:
  using Element::Element;
  Dir expand() const override;
};

class FrameElement : public ContainerElement {
 public:
  FrameElement() : ContainerElement("frame") {}
  Size content_size(Metrics& m) override;
  void place(const Rect& r, Metrics& m) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
};

class TabsElement : public ContainerElement {
 public:
  TabsElement() : ContainerElement("tabs") {}
  bool check(const AttrName& n, const std::string& v) override;
  bool write(const AttrName& n, const std::string& v) override;
  std::optional<std::string> read(const AttrName& n) const override;
  Size content_size(Metrics& m) override;
  void place(const Rect& r, Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  static int row_height(Metrics& m, const Font& f);
  std::string tab_title(int i) const;
  int user_set_tab(int pos, bool show);
  int pos = 0;
};

class SplitElement : public ContainerElement {
 public:
  SplitElement() : ContainerElement("split") {}
  bool check(const AttrName& n, const std::string& v) override;
  Size content_size(Metrics& m) override;
  void place(const Rect& r, Metrics& m) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  bool side_by_side() const;
  // The bar between the two parts, within the dialog.
  Rect bar() const;
  // The user moved the bar to pos pixels from the split's start: VALUE
  // follows and the dialog is laid out again.
  void user_move_bar(int pos);
};

class RadioElement : public ContainerElement {
 public:
  RadioElement() : ContainerElement("radio") {}
  bool write(const AttrName& n, const std::string& v) override;
  std::optional<std::string> read(const AttrName& n) const override;
  Size content_size(Metrics& m) override;
  void place(const Rect& r, Metrics& m) override;
};

class FillElement : public Element {
 public:
  FillElement() : Element("fill") {}
  Size content_size(Metrics&) override { return {}; }
  Dir expand() const override;
};

class LabelElement : public Element {
 public:
  explicit LabelElement(std::string kind = "label") : Element(std::move(kind)) {}
  Size content_size(Metrics& m) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
};

class ButtonElement : public LabelElement {
 public:
  ButtonElement() : LabelElement("button") {}
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  int user_press();
};

class TextElement : public Element {
 public:
  TextElement() : Element("text") {}
  bool check(const AttrName& n, const std::string& v) override;
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  std::optional<std::string> find_text() const override { return std::nullopt; }
  int user_edit(const std::string& text, bool show);
  int user_caret(int line, int column, bool show);
  bool multiline() const;
};

class ListElement : public Element {
 public:
  ListElement() : Element("list") {}
  bool check(const AttrName& n, const std::string& v) override;
  bool write(const AttrName& n, const std::string& v) override;
  bool is_action(const AttrName& n) const override;
  std::optional<std::string> read(const AttrName& n) const override;
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  std::optional<std::string> find_text() const override { return std::nullopt; }
  bool dropdown() const;
  bool editbox() const;
  int user_choose(int item, bool show);
  int user_edit(const std::string& text, bool show);
  int user_caret(int line, int column, bool show);
  std::vector<std::string> items;
  int selected = 0;  // from 1; 0 none
  std::string edit_text;
};

class ToggleElement : public Element {
 public:
  ToggleElement() : Element("toggle") {}
  bool check(const AttrName& n, const std::string& v) override;
  bool write(const AttrName& n, const std::string& v) override;
  std::optional<std::string> read(const AttrName& n) const override;
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  // The radio holding it, if any.
  Element* radio() const;
  int user_toggle(bool show);
  // Sets the state; in a radio, switching on switches the others off.
  void set_state(bool on, bool show);
  bool on = false;
};

class ValuatorElement : public Element {
 public:
  ValuatorElement() : Element("valuator") {}
  bool check(const AttrName& n, const std::string& v) override;
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;
  bool vertical() const;
  // PAGESTEP given at its making: a scroll bar whose thumb covers PAGESTEP
  // of the range MIN..MAX (MIN at the top or left), STEP a line.
  bool scroll_bar() const;
  double number(const char* name, double dflt) const;
  int user_set_value(double v, bool show);
};

class TimerElement : public Element {
 public:
  TimerElement() : Element("timer") {}
  ~TimerElement() override;
  bool check(const AttrName& n, const std::string& v) override;
  bool write(const AttrName& n, const std::string& v) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void*) override { return nullptr; }
  int time_ms() const;
  bool running = false;
  std::int64_t next_due = 0;  // recording backend: zv::clock ms
};

// A menu bar or a submenu's menu; its children are items, submenus and
// separators.
class MenuElement : public Element {
 public:
  explicit MenuElement(std::string kind = "menu") : Element(std::move(kind)) {}
  std::unique_ptr<Peer> make_fltk_peer(void*) override { return nullptr; }
};

class ItemElement : public MenuElement {
 public:
  explicit ItemElement(std::string kind = "item") : MenuElement(std::move(kind)) {}
  int fire(const std::string& cb, const testing::Fields& f) override;
  int user_press();
};

class FileDialogElement : public Element {
 public:
  FileDialogElement() : Element("file_dialog") {}
  bool check(const AttrName& n, const std::string& v) override;
  std::unique_ptr<Peer> make_fltk_peer(void*) override { return nullptr; }
};

// Fields of a fired callback.
const zv::Value* field(const testing::Fields& f, const std::string& name);
int int_field(const testing::Fields& f, const std::string& name);
double real_field(const testing::Fields& f, const std::string& name);
std::string text_field(const testing::Fields& f, const std::string& name);
[[noreturn]] void no_such_action(const Element& e, const std::string& cb);

}  // namespace gui::detail
