// The state of one live session, shared by the driver, the bet cycle and the close.
// Every value is the call's own and ends with it.
#pragma once

#include "../number.hpp"

namespace tv::live {

struct Session {
    // The caller's values, borrowed for the whole call.
    PyObject* casino = nullptr;
    PyObject* table = nullptr;
    PyObject* currency = nullptr;
    PyObject* base_unit = nullptr;
    PyObject* initial_balance = nullptr;
    PyObject* goal = nullptr;
    PyObject* max_loss = nullptr;
    PyObject* to_addr = nullptr;
    PyObject* version = nullptr;
    bool live_stats = false;

    // The settings.
    Ref option{};
    Ref scan_times{};
    Ref mode{};

    Ref start{};           // the clock when play began
    PyNum balance{};       // the session's running balance
    PyNum last_balance{};  // the high-water mark
    PyNum bet_amount{};    // the whole stake of the next spin, both targets together
    long first_choice = 1;
    long second_choice = 2;
    bool scan = true;        // the table scan may run before the next placement
    bool just_start = true;  // until the first pass has passed its pause
    long spin = 1;           // one more than the number of results read so far
    Ref spins{};             // the graph's result counts
    Ref balances{};          // the graph's balances
    Ref winning_numbers{};   // unset until the first placement
    Ref live_graph{};        // made only when live_stats
};

// One pass of the main loop: place, pause, read and settle.
void bet_cycle(Session& s);
// The close: outcome, records, mail, and the live window's turn.
void close_session(Session& s);

// The settings [option, scan_times, mode] from the host page's settings file,
// taken out of the file so that no save of the page is lost.
Ref settings_from_file();

// The pauses of the live session, in seconds. The host's `time.sleep` is given a
// float, or an int where the pause is a whole number of seconds.
// Between two tries of a waiting loop, so that waiting does not burn a core.
constexpr double wait_pause = 0.1;
// After each pass of the main loop, before the table is asked for a result (an int).
constexpr int pass_pause = 1;
// Between the two spoken messages while the table is light (an int).
constexpr int light_message_pause = 7;
// After each click of a chip on a target.
constexpr double click_pause = 0.05;
// After each press of the double button; longer at "Stake_us".
constexpr double double_pause = 0.2;
constexpr double double_pause_at_stake_us = 0.5;
// Between the scan's chip on black and its undo.
constexpr double undo_pause = 0.1;

// Helpers shared by the live rooms.
inline PyNum num(PyObject* borrowed) { return PyNum::of(borrowed); }

}  // namespace tv::live
