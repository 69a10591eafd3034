/*
 * Prints everything below a node as indented lines, following child, sibling and parent links
 * instead of recursing. DumpTree() tracks the depth and passes each node to line(), which writes
 * that node and its attributes but leaves the children to the walk. Both count an HTML template as
 * two levels, and they have to agree for the indentation to fit.
 */
#include "markup/tree_builder_dump.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace markup {

namespace {

void indent(std::string& out, std::size_t depth) {
  out.append("| ");
  out.append(2 * depth, ' ');
}

bool isTemplate(const Node* n) {
  return n->Type == NodeType::Element && n->Namespace.empty() && n->DataAtom == atom::Template;
}

// attrs is scratch storage lent by the caller, so its capacity is reused from one element to the
// next.
void line(std::string& out, const Node* n, std::size_t depth,
          std::vector<std::pair<std::string, std::string_view>>& attrs) {
  indent(out, depth);
  switch (n->Type) {
    case NodeType::Element: {
      out.push_back('<');
      if (!n->Namespace.empty()) {
        out.append(n->Namespace);
        out.push_back(' ');
      }
      out.append(n->Data);
      out.append(">\n");
      attrs.clear();
      for (const Attribute& a : n->Attr) {
        std::string name;
        if (!a.Namespace.empty()) {
          name.append(a.Namespace);
          name.push_back(' ');
        }
        name.append(a.Key);
        attrs.emplace_back(std::move(name), a.Val);
      }
      // Sorts by the printed name, namespace prefix included, so "xlink href" sorts under x. Equal
      // names keep their order.
      std::stable_sort(attrs.begin(), attrs.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (const auto& [name, val] : attrs) {
        indent(out, depth + 1);
        out.append(name);
        out.append("=\"");
        out.append(val);
        out.append("\"\n");
      }
      if (isTemplate(n)) {
        indent(out, depth + 1);
        out.append("content\n");
      }
      break;
    }
    case NodeType::Text:
      out.push_back('"');
      // Written without escaping, so a line feed in the text starts an output line with no "| "
      // prefix.
      out.append(n->Data);
      out.append("\"\n");
      break;
    case NodeType::Comment:
      out.append("<!-- ");
      out.append(n->Data);
      out.append(" -->\n");
      break;
    case NodeType::Doctype: {
      out.append("<!DOCTYPE ");
      out.append(n->Data);
      // An identifier written empty ("") still prints: the line shows both
      // whenever the doctype names either.
      std::string_view pub, sys;
      bool ids = false;
      for (const Attribute& a : n->Attr) {
        if (a.Key != "public" && a.Key != "system") continue;
        (a.Key == "public" ? pub : sys) = a.Val;
        ids = true;
      }
      if (ids) {
        out.append(" \"");
        out.append(pub);
        out.append("\" \"");
        out.append(sys);
        out.push_back('"');
      }
      out.append(">\n");
      break;
    }
    default:
      out.append("<?");
      out.append(n->Data);
      out.append(">\n");
      break;
  }
}

}  // namespace

std::string DumpTree(const Node* root) {
  std::string out;
  std::vector<std::pair<std::string, std::string_view>> attrs;
  const Node* n = root->FirstChild;
  std::size_t depth = 0;
  while (n) {
    line(out, n, depth, attrs);
    if (n->FirstChild) {
      // A template's children belong under its "content" line: for a template at depth 1 that line
      // is at 2 and the children at 3. The climb below must subtract the same amount.
      depth += isTemplate(n) ? 2 : 1;
      n = n->FirstChild;
      continue;
    }
    while (n != root && !n->NextSibling) {
      n = n->Parent;
      // Leaving here on reaching root keeps root's own siblings out of the dump, and is how the
      // walk of a non-empty tree ends.
      if (n == root || !n) return out;
      depth -= isTemplate(n) ? 2 : 1;
    }
    n = n->NextSibling;
  }
  // Reached only when root has no children, giving an empty string.
  return out;
}

}  // namespace markup
