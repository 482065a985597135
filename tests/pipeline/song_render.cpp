/*
 * Turns a song description into the bytes of a MIDI file, and a rendered WAV back into stereo
 * floats. Notes are collected by absolute tick in a sorted map, then written as one track with the
 * time between events. The caller saves those bytes, runs the renderer with the arguments built
 * here and passes the resulting file to the reader; the check for the program and its sound font
 * belongs before all of that.
 */
#include "song_render.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>

namespace zib::test {

// A format-0 MIDI file: drums on channel 10, bass, and the chords on an organ.
std::string midi_file(const Song& s) {
  const int ppq = 480;
  // Sorting by tick matters because a bar's chord is added after its later beats, and the delta
  // times written below must not be negative.
  std::multimap<long, std::vector<unsigned char>> events;
  auto note = [&](long at, long len, int ch, int key, int vel) {
    events.insert({at,
                   {static_cast<unsigned char>(0x90 | ch), static_cast<unsigned char>(key),
                    static_cast<unsigned char>(vel)}});
    events.insert(
        {at + len, {static_cast<unsigned char>(0x80 | ch), static_cast<unsigned char>(key), 0}});
  };
  // A bar of four beats lasts 240 / bpm seconds, and a partial bar is dropped: 29 s at 100 bpm
  // gives 12 bars.
  const int bars = static_cast<int>(s.seconds * s.bpm / 240.0);
  for (int bar = 0; bar < bars; ++bar) {
    int root = s.progression[bar % s.progression.size()];
    int pc = (s.tonic + root) % 12;
    // The chord's third: minor for the degrees a minor (or major) key makes minor.
    bool minor_chord =
        s.minor ? (root == 0 || root == 5 || root == 7) : (root == 9 || root == 2 || root == 4);
    long at = long(bar) * 4 * ppq;
    for (int beat = 0; beat < 4; ++beat) {
      long b = at + beat * ppq;
      note(b, ppq / 4, 9, beat % 2 == 0 ? 36 : 38, 110);
      note(b, ppq / 8, 9, 42, 70);
      note(b + ppq / 2, ppq / 8, 9, 42, 60);
      note(b, ppq * 9 / 10, 1, 36 + pc, 100);
    }
    // Wrapping keeps the chord within keys 60 to 71, so it may be inverted: G major becomes 67,
    // 71, 62. It ends 20 ticks early, so a repeated key is released before it sounds again.
    for (int k : {0, minor_chord ? 3 : 4, 7}) note(at, 4 * ppq - 20, 0, 60 + (pc + k) % 12, 80);
  }
  std::string track;
  // Seven bits a byte, collected lowest first and written in reverse, with the top bit set on all
  // but the last: 480 becomes 83 60.
  auto varlen = [&](unsigned long v) {
    unsigned char buf[5];
    int n = 0;
    buf[n++] = v & 0x7f;
    while (v >>= 7) buf[n++] = 0x80 | (v & 0x7f);
    while (n) track += static_cast<char>(buf[--n]);
  };
  unsigned long tempo = static_cast<unsigned long>(std::lround(60e6 / s.bpm));
  // The explicit length is needed because the text starts with a zero byte.
  track += std::string("\x00\xff\x51\x03", 4);
  track += static_cast<char>(tempo >> 16);
  track += static_cast<char>(tempo >> 8);
  track += static_cast<char>(tempo);
  track += std::string("\x00\xc0\x13\x00\xc1\x21", 6);  // organ, finger bass
  long last = 0;
  for (const auto& [at, bytes] : events) {
    varlen(static_cast<unsigned long>(at - last));
    last = at;
    track.append(bytes.begin(), bytes.end());
  }
  track += std::string("\x00\xff\x2f\x00", 4);
  auto be32 = [](std::size_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  return std::string("MThd\0\0\0\6\0\0\0\1", 12) + char(ppq >> 8) + char(ppq & 0xff) + "MTrk" +
         be32(track.size()) + track;
}

std::vector<float> read_wav(const std::filesystem::path& path) {
  // A file that cannot be opened leaves no bytes, and the result is then empty.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto u16 = [&](std::size_t at) {
    return unsigned(std::uint8_t(bytes[at])) | unsigned(std::uint8_t(bytes[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  unsigned format = 0, channels = 0, bits = 0;
  std::vector<float> out;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::string id = bytes.substr(at, 4);
    std::size_t size = u32(at + 4);
    if (id == "fmt ") {
      format = u16(at + 8);
      channels = u16(at + 10);
      bits = u16(at + 22);
    } else if (id == "data") {
      // The declared size is capped by the bytes left in the file. The sample width comes from the
      // format chunk, which has to precede the data.
      std::size_t n = std::min(size, bytes.size() - at - 8) / (bits / 8);
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t p = at + 8 + i * (bits / 8);
        float v = 0;
        if (format == 3 && bits == 32) {
          std::uint32_t b = u32(p);
          std::memcpy(&v, &b, 4);
        } else {
          v = float(std::int16_t(u16(p))) / 32768.0f;
        }
        out.push_back(v);
        if (channels == 1) out.push_back(v);
      }
    }
    // Chunks are padded to an even length, so one of 5 bytes moves on by 14.
    at += 8 + size + (size & 1);
  }
  return out;
}

bool have_fluidsynth() {
  return std::filesystem::exists(kFluidSynth) && std::filesystem::exists(kSoundFont);
}

std::vector<std::string> fluidsynth_args(const std::filesystem::path& mid,
                                         const std::filesystem::path& wav) {
  return {"-ni", "-q", "-g", "0.5", "-r", "44100", "-F", wav.string(), kSoundFont, mid.string()};
}

}  // namespace zib::test
