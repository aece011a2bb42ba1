// The host's contract as the strategy's C++ writes it: the folder under %APPDATA% and
// the file in which the host's page saves the user's settings, and the keys of the
// saved form that the strategy reads. The Python tools keep the same facts in one
// module of their own, and a test ties the two together by reading the lines below:
// keep each one as `inline constexpr char kName[] = "value";`, one to a line.
#pragma once

namespace tv::host_contract {

inline constexpr char kSettingsFolder[] = "Orvanta_Roulette";
inline constexpr char kSettingsFile[] = "form_data.txt";
inline constexpr char kKeyOption[] = "option_menu_Dallo_Dozens";
inline constexpr char kKeyWait[] = "wait";
inline constexpr char kKeyMode[] = "mode";

}  // namespace tv::host_contract
