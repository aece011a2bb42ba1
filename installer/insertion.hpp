// Anchored line insertion: text put into a file right after the first line that
// holds an anchor (and after the one or three lines that follow it).
#pragma once

#include "../common/py.hpp"

namespace tv::installer {

// What goes into the new content after the anchor line, before the text.
enum class After { line, two_lines, three_lines };

// Reads the file, inserts, and rewrites it only when the anchor was found. A
// missing anchor or an ordinary error is reported by one printed line; nothing is
// raised for a file or text problem (interrupts and exits pass on).
void insert_after(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, After after);

// True when the file can be read and already holds `text`.
bool file_holds(PyObject* file_path, PyObject* text);

void print_line(PyObject* text);

}  // namespace tv::installer
