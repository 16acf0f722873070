// A progress line on standard error, for the phases of a command that can
// take longer than a moment (a dry run, a patch run, an undo, an extract).
//
// It is drawn only when standard error is a terminal, on one line that is
// rewritten in place ("\r"), in human units:
//
//   applying: 2/4 entries, 12.3 of 80.5 MiB (15%), 3 s
//
// The seconds the phase has run are drawn again every half second, so a
// single long step (a large entry being unpacked) still shows it is alive.
//
// Anything the command prints on standard output while a phase runs goes
// through PrintOut, which erases the line, writes, and draws it again, so
// the two never run into each other; End erases it for good. When standard
// error is no terminal, nothing is drawn and PrintOut just writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/patch_run.h"
#include "dryrun/run_progress.h"

namespace tool {

class Progress final : public RunProgress {
 public:
  // Draws only when shown; ShownOnStandardError() is the usual choice.
  explicit Progress(bool shown);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether standard error is a terminal.
  static bool ShownOnStandardError();
  bool shown() const { return m_shown; }

  // Starts a phase: its name, and its entries and bytes when they are known
  // (0: not known, then only what is done is shown).
  void Begin(const std::string& phase, uint32_t entries, uint64_t bytes) override;
  void EntryDone() override;
  // Bytes read or written; the line is drawn again at most every 100 ms.
  void AddBytes(uint64_t n) override;
  // Writes text on standard output with the line erased around it.
  void PrintOut(const std::string& text);
  // Erases the line; nothing is drawn until the next Begin.
  void End() override;

  // The line as it stands (what Draw shows).
  std::string Line() const;
  // The bytes counted since Begin.
  uint64_t BytesDone() const { return m_bytesDone; }

 private:
  // With m_mutex held.
  std::string LineLocked() const;
  void Draw(bool now);
  void Erase();
  void Tick();

  bool m_shown;
  mutable std::mutex m_mutex;  // the state below, and the terminal's line
  std::condition_variable m_wake;
  std::thread m_ticker;  // while shown: draws the seconds again
  bool m_stopping = false;
  bool m_active = false;
  std::chrono::steady_clock::time_point m_started;
  std::string m_phase;
  uint32_t m_entries = 0, m_entriesDone = 0;
  uint64_t m_bytes = 0, m_bytesDone = 0;
  size_t m_width = 79;      // characters the line may take, set at Begin
  size_t m_drawnWidth = 0;  // characters on the terminal's line now
  std::chrono::steady_clock::time_point m_lastDraw;
};

// A run's messages on standard output under a progress line: each complete
// line as it comes, through PrintOut; the rest at Finish (or destruction).
class ProgressRunOutput final : public RunOutput {
 public:
  explicit ProgressRunOutput(Progress& progress) : m_progress(progress) {}
  ~ProgressRunOutput() override { Finish(); }
  void Write(const std::string& text) override;
  void Finish();

 private:
  Progress& m_progress;
  std::string m_pending;  // a line not ended yet
};

// "512 KiB", "12.3 MiB", "1.25 GiB".
std::string HumanBytes(uint64_t bytes);

}  // namespace tool
