// Anchored line insertion: text put into a file right after the first line that
// holds an anchor (and after the one or three lines that follow it).
//
// The one surprising rule: with `anchor_and_next` and `anchor_and_next_three` the lines that follow
// the anchor are copied in front of the text and then stand again after it, where
// they were. The snippets rely on it: they leave their last `<div>` or `if` block
// open, and the repeated lines close it.
#pragma once

#include "../common/py.hpp"

namespace tv::installer {

// What goes into the new content after the anchor line, before the text.
enum class After {
    anchor,                 // nothing; the anchor line gives up its line end
    anchor_and_next,        // a copy of the line after it
    anchor_and_next_three,  // copies of the three lines after it, when all three exist
};

// Whether a file that already holds the text is left as it is.
enum class Present { insert_again, skip };

// Reads the file, inserts, and rewrites it only when the anchor was found. A
// missing anchor or an ordinary error is reported by one printed line; nothing is
// raised for a file or text problem (interrupts and exits pass on). With
// Present::skip, a file whose content already holds the text is left untouched;
// the decision is taken on the very content that would be rewritten.
void insert_after(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, After after,
                  Present present = Present::insert_again);

// Removes the temporary files that rewrites of `file_path` killed part-way left
// beside it (named as a rewrite names them: ".<name>.<pid>-<n>.tmp"). Only for a
// caller that holds the lock every rewrite of that file is made under; a file that
// cannot be looked at or removed is left, silently.
void remove_stale_neighbours(PyObject* file_path);

// True when the file can be read and already holds `text`.
bool file_holds(PyObject* file_path, PyObject* text);

// Prints "An error occurred: " and the description of the error being raised,
// which is cleared.
void print_error();

}  // namespace tv::installer
