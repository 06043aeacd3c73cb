// A small tree of HTML elements, written out as HTML text: an element has a
// name, attributes and contents (texts and further elements, written one after
// the other). Every text and every attribute value is escaped on the way out;
// element and attribute names are the program's own words and are written as
// they are.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zv::html {

class Element {
 public:
  using Attributes = std::vector<std::pair<std::string, std::string>>;

  // An element with its attributes and contents.
  Element(std::string name, Attributes attributes, std::vector<Element> contents);
  // A text; written escaped.
  static Element text(std::string text);

  Element& add(Element child);
  Element& add_text(std::string text);

  void write(std::ostream& out) const;
  std::string str() const;

 private:
  Element() = default;
  std::string name_;  // empty for a text
  std::string text_;
  Attributes attributes_;
  std::vector<Element> contents_;
};

// An element of that name holding the contents.
Element el(std::string name, std::vector<Element> contents = {});
// An element with attributes holding the contents.
Element el(std::string name, Element::Attributes attributes, std::vector<Element> contents = {});
// An element holding one text.
Element el(std::string name, std::string text);
Element el(std::string name, const char* text);
Element el(std::string name, Element::Attributes attributes, std::string text);
Element text(std::string text);

// Writes the page to a file beside `path` and renames it into place, so that
// a reader sees either the earlier page or the whole new one. A failed write
// leaves the earlier page and throws std::system_error.
void replace_file(const std::string& path, const std::string& content);

}  // namespace zv::html
