/*
 * Keeps one terminal line in step with the counters of the running phase. Begin, EntryDone and
 * AddBytes change the counters and call Draw, which builds the text with LineLocked; a ticker
 * thread calls Draw too, so the seconds move during a long step. These calls share m_mutex, which
 * is not recursive, so the private helpers expect it held and must not call Line. m_drawnWidth
 * records what is on the terminal, and 0 means nothing to erase.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/terminal.h"

namespace tool {
namespace {

// A line as wide as the terminal or wider would wrap (or leave the cursor
// past the last column), and "\r" would no longer reach its start: the line
// takes one column less than the terminal has, and 80 columns are assumed
// where the terminal does not say.
constexpr int kAssumedColumns = 80;
// Limits Draw(false), the form AddBytes uses; Draw(true) ignores it.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

// The unit is chosen from the exact count and rounding comes after, so 1048575 bytes gives "1024
// KiB" and one byte more gives "1.0 MiB".
std::string HumanBytes(uint64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  if (bytes < (uint64_t(1) << 20))
    std::snprintf(text, sizeof text, "%.0f KiB", b / 1024);
  else if (bytes < (uint64_t(1) << 30))
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%.2f GiB", b / (1 << 30));
  return text;
}

// The thread starts in the body, not in the initializer list: m_ticker is declared before
// m_stopping and m_active, and Tick would read them before they were initialized.
Progress::Progress(bool shown) : m_shown(shown) {
  if (m_shown) m_ticker = std::thread([this] { Tick(); });
}

Progress::~Progress() {
  End();
  if (m_ticker.joinable()) {
    {
      // Setting the flag under the lock keeps the ticker from missing the wake between its test
      // and its wait. The block releases the lock before join, because Tick needs it to leave its
      // loop.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    m_ticker.join();
  }
}

bool Progress::ShownOnStandardError() { return platform::IsTerminal(platform::StandardStream::Error); }

void Progress::Tick() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    m_wake.wait_for(lock, std::chrono::milliseconds(500));
    // Nothing is redrawn in the first second, as LineLocked shows no seconds until then.
    if (!m_stopping && m_active && std::chrono::steady_clock::now() - m_started >= std::chrono::seconds(1))
      Draw(true);
  }
}

void Progress::Begin(const std::string& phase, uint32_t entries, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_active = true;
  m_phase = phase;
  m_entries = entries;
  m_entriesDone = 0;
  m_bytes = bytes;
  m_bytesDone = 0;
  m_started = std::chrono::steady_clock::now();
  if (m_shown) {
    const int columns = platform::TerminalColumns(platform::StandardStream::Error);
    // A terminal of 120 columns gives 119; an answer of 1 or less gives 79.
    m_width = static_cast<size_t>(columns > 1 ? columns - 1 : kAssumedColumns - 1);
  }
  Draw(true);
}

void Progress::EntryDone() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_entriesDone;
  Draw(true);
}

void Progress::AddBytes(uint64_t n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bytesDone += n;
  Draw(false);
}

std::string Progress::Line() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return LineLocked();
}

std::string Progress::LineLocked() const {
  std::string line = m_phase + ":";
  if (m_entries != 0) line += " " + std::to_string(m_entriesDone) + "/" + std::to_string(m_entries) + " entries,";
  if (m_bytes != 0) {
    const uint64_t done = std::min(m_bytesDone, m_bytes);
    // The byte total is an estimate made before the phase; 100% only once
    // its last entry is done.
    uint64_t percent = done * 100 / m_bytes;
    // With 3 of 4 entries done and the bytes already at their total, this shows 99%. Without an
    // entry count the bytes alone may reach 100%.
    if (m_entries != 0 && m_entriesDone < m_entries) percent = std::min<uint64_t>(percent, 99);
    line += " " + HumanBytes(done) + " of " + HumanBytes(m_bytes) + " (" + std::to_string(percent) + "%)";
  } else {
    line += " " + HumanBytes(m_bytesDone);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started).count();
  if (seconds >= 1) line += ", " + std::to_string(seconds) + " s";
  if (line.size() > m_width) line.resize(m_width);
  return line;
}

void Progress::Draw(bool now) {
  if (!m_shown || !m_active) return;
  const auto time = std::chrono::steady_clock::now();
  // The first draw after an erase is not held back.
  if (!now && m_drawnWidth != 0 && time - m_lastDraw < kRedrawInterval) return;
  m_lastDraw = time;
  const std::string line = LineLocked();
  std::string text = "\r" + line;
  // A shorter line leaves old characters behind: going from 40 to 37, three spaces cover them, and
  // the second write puts the cursor back at the end of the text.
  if (line.size() < m_drawnWidth) text += std::string(m_drawnWidth - line.size(), ' ') + "\r" + line;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  m_drawnWidth = line.size();
}

void Progress::Erase() {
  if (m_drawnWidth == 0) return;
  std::fputs(("\r" + std::string(m_drawnWidth, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  m_drawnWidth = 0;
}

void Progress::PrintOut(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Erase();
  platform::ConsoleWrite(text.data(), text.size());
  // Flushed before the redraw, so the text reaches the terminal ahead of the progress line.
  platform::ConsoleFlush();
  Draw(true);
}

void Progress::End() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Erase();
  m_active = false;
}

void ProgressRunOutput::Write(const std::string& text) {
  if (!m_progress.shown()) {
    platform::ConsoleWrite(text.data(), text.size());
    return;
  }
  m_pending += text;
  // Whole lines go out and the rest waits: "ab\ncd" prints "ab\n" and keeps "cd".
  const size_t end = m_pending.rfind('\n');
  if (end == std::string::npos) return;
  m_progress.PrintOut(m_pending.substr(0, end + 1));
  m_pending.erase(0, end + 1);
}

void ProgressRunOutput::Finish() {
  if (m_pending.empty()) return;
  m_progress.PrintOut(m_pending);
  m_pending.clear();
}

}  // namespace tool
