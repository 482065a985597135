// The audio host on libpulse (PulseAudio, or PipeWire's pulse server): one threaded
// main loop and one context for the process, reconnected when the server went away.
// Every query runs under the loop's lock and waits for its operation; stream
// callbacks run on the loop's thread. Streams get small buffers (10 ms fragments
// for recording, 40 ms target for playback): the server's defaults are about 2 s.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/audio_host.h"

namespace zib::platform {
namespace {

constexpr const char* kAppName = "ZIB Audio Recorder";

// Reads a process id from a property's text, which is null when the property is absent. The whole
// text must be a number: "1234" gives 1234, while "12a", "0" and "4294967296" give none.
std::optional<std::uint32_t> parse_pid(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v == 0 || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

class PulseHost;

// One recording, playback or monitor stream. It is built empty; connect() then takes over the
// pa_stream, and the static callbacks find their way back through the `self` pointer. The object
// must therefore stay at its address until the destructor has cleared those callbacks.
class PulseStream final : public AudioStream {
 public:
  PulseStream(PulseHost& host, InputData in, OutputData out, StreamError error)
      : host_(host), in_(std::move(in)), out_(std::move(out)), error_(std::move(error)) {}
  ~PulseStream() override;

  Result<void> play() override { return cork(false); }
  Result<void> pause() override { return cork(true); }

  Result<void> connect(pa_stream* s, bool record, const char* device, const pa_buffer_attr& attr,
                       pa_stream_flags_t flags);

 private:
  Result<void> cork(bool paused);
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, size_t bytes, void* self);
  static void on_write(pa_stream* s, size_t bytes, void* self);
  static void on_done(pa_stream*, int, void* self);

  PulseHost& host_;
  // Null until connect() takes ownership; from then on the destructor releases it.
  pa_stream* stream_ = nullptr;
  InputData in_;
  OutputData out_;
  StreamError error_;
  // True once libpulse accepted the connect call, which is when the destructor has something to
  // disconnect.
  bool connected_ = false;
  // Silence for on_read() to hand out in place of holes, kept here so that the loop's thread need
  // not allocate it.
  std::vector<float> zeros_ = std::vector<float>(4096, 0.0f);
};

// Owns the loop and the context that all streams share. Each public query takes the loop's lock,
// gets a context through ready(), starts an operation and sleeps in wait_for() until a callback on
// the loop's thread signals it.
class PulseHost final : public AudioHost {
 public:
  // Only starts the loop's thread. The connection to the server is made by the first ready(), so
  // building the host does not depend on a running server.
  PulseHost() {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(loop_, "pulse-host");
    pa_threaded_mainloop_start(loop_);
  }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }
  std::string last_error() {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no sound server";
  }

  // Holds the loop's lock for a scope, except on the loop's own thread, which
  // already holds it while it runs callbacks.
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(pa_threaded_mainloop_in_thread(l) ? nullptr : l) {
      if (loop) pa_threaded_mainloop_lock(loop);
    }
    ~Lock() {
      if (loop) pa_threaded_mainloop_unlock(loop);
    }
    // Null when the lock was taken on the loop's own thread; then neither the constructor nor the
    // destructor touches it.
    pa_threaded_mainloop* loop;
  };

  // Call with the loop's lock held and not from a callback: pa_threaded_mainloop_wait releases the
  // lock while it sleeps, which is what lets the loop's thread make progress. A wake-up may be
  // meant for another waiter, hence the repeated state check. A null operation, one that could not
  // be started, returns at once and leaves the caller's result empty.
  void wait_for(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // With the lock held: a ready context, connecting anew when there is none or
  // the old one failed. Never autospawns a server.
  bool ready() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    if (context_) {
      // The callbacks go first, because disconnecting changes the state and would otherwise call
      // back for a context that is being dropped.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kAppName);
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), kAppName, props);
    pa_proplist_free(props);
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseHost::on_context_state, this);
    // On failure the context stays in context_; the next ready() finds it not ready, tears it down
    // and connects anew.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // on_context_state() signals each change of state, so this sleeps through the connecting
    // stages and ends at ready or at a failed or terminated context.
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    // Set before subscribing, so that no event arrives without a receiver. A new context knows
    // nothing of the old one's subscription, so this is done again after each reconnect.
    pa_context_set_subscribe_callback(context_, &PulseHost::on_subscribe, this);
    wait_for(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, &PulseHost::on_success,
                                  this));
    return true;
  }

  std::vector<AudioDevice> sources() override {
    Lock lock(loop_);
    std::vector<AudioDevice> out;
    if (!ready()) return out;
    // Lives on this stack frame, which is sound because wait_for() returns only when the operation
    // no longer runs, so the callback cannot use it later. The other queries do the same.
    struct Ctx {
      PulseHost* host;
      std::vector<AudioDevice>* out;
    } ctx{this, &out};
    wait_for(pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* c = static_cast<Ctx*>(u);
          // The callback runs once per source and then once more with `eol` set and no entry. Only
          // that last call wakes the waiting thread, so the list is complete by then.
          if (eol || !i) {
            pa_threaded_mainloop_signal(c->host->loop_, 0);
            return;
          }
          AudioDevice d;
          d.name = i->name ? i->name : "";
          d.description = i->description ? i->description : d.name;
          d.channels = i->sample_spec.channels;
          d.rate = i->sample_spec.rate;
          for (int k = 0; k < i->channel_map.channels; ++k)
            d.channel_map.push_back(i->channel_map.map[k]);
          // A monitor source records what a sink plays and names that sink; an ordinary input has
          // no such index.
          d.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          c->out->push_back(std::move(d));
        },
        &ctx));
    return out;
  }

  struct ServerDefaults {
    std::string sink, source;
  };
  // Call with the loop's lock held. None means no connection; an empty name means the server
  // stated no default or the query failed, which both callers treat as no device.
  std::optional<ServerDefaults> defaults() {
    if (!ready()) return std::nullopt;
    struct Ctx {
      PulseHost* host;
      ServerDefaults d;
    } ctx{this, {}};
    wait_for(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* c = static_cast<Ctx*>(u);
          if (i) {
            c->d.sink = i->default_sink_name ? i->default_sink_name : "";
            c->d.source = i->default_source_name ? i->default_source_name : "";
          }
          pa_threaded_mainloop_signal(c->host->loop_, 0);
        },
        &ctx));
    return ctx.d;
  }

  std::optional<std::string> default_source_name() override {
    Lock lock(loop_);
    auto d = defaults();
    if (!d || d->source.empty()) return std::nullopt;
    return d->source;
  }

  std::optional<AudioDevice> default_sink() override {
    Lock lock(loop_);
    auto d = defaults();
    if (!d || d->sink.empty()) return std::nullopt;
    struct Ctx {
      PulseHost* host;
      std::optional<AudioDevice> sink;
    } ctx{this, {}};
    // The server info holds only the sink's name, so a second query fetches its details. If no
    // sink of that name is found, `sink` stays empty and the caller gets none.
    wait_for(pa_context_get_sink_info_by_name(
        context_, d->sink.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* c = static_cast<Ctx*>(u);
          if (eol || !i) {
            pa_threaded_mainloop_signal(c->host->loop_, 0);
            return;
          }
          AudioDevice s;
          s.name = i->name ? i->name : "";
          s.description = i->description ? i->description : s.name;
          s.channels = i->sample_spec.channels;
          s.rate = i->sample_spec.rate;
          for (int k = 0; k < i->channel_map.channels; ++k)
            s.channel_map.push_back(i->channel_map.map[k]);
          s.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
          c->sink = std::move(s);
        },
        &ctx));
    return ctx.sink;
  }

  std::vector<PlaybackStream> playback_streams() override {
    Lock lock(loop_);
    std::vector<PlaybackStream> out;
    if (!ready()) return out;
    struct Ctx {
      PulseHost* host;
      std::vector<PlaybackStream>* out;
    } ctx{this, &out};
    wait_for(pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
          auto* c = static_cast<Ctx*>(u);
          if (eol || !i) {
            pa_threaded_mainloop_signal(c->host->loop_, 0);
            return;
          }
          PlaybackStream p;
          p.index = i->index;
          // A pid the server verified beats the one the client claims.
          p.pid = parse_pid(pa_proplist_gets(i->proplist, "pipewire.sec.pid"));
          if (!p.pid)
            p.pid = parse_pid(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
          // The property strings belong to the server's record, which is valid only during this
          // callback, so they are copied. An absent property gives null and becomes an empty
          // string.
          const char* name = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME);
          p.app_name = name ? name : "";
          const char* bin = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
          p.binary = bin ? bin : "";
          p.corked = i->corked != 0;
          // Streams made inside the server, such as those of a loopback module, belong to no
          // client.
          p.has_client = i->client != PA_INVALID_INDEX;
          c->out->push_back(std::move(p));
        },
        &ctx));
    return out;
  }

  Result<AudioStreamPtr> open_input(const AudioDevice& source, std::uint32_t channels, double rate,
                                    InputData data, StreamError error) override {
    Lock lock(loop_);
    if (!ready()) return fail(Error::other("the sound server isn't reachable"));
    // These bounds also make the casts below lossless for the channel count, which must fit in 8
    // bits; a fractional rate is cut, so 44100.5 becomes 44100.
    if (channels == 0 || channels > PA_CHANNELS_MAX || rate < 1 || rate > PA_RATE_MAX)
      return fail(Error::other("the input's format can't be recorded"));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate),
                        static_cast<std::uint8_t>(channels)};
    pa_channel_map map;
    // The source's own channel positions are used only when there is one for each requested
    // channel; otherwise the map is a generic one with auxiliary positions.
    if (source.channel_map.size() == channels) {
      map.channels = static_cast<std::uint8_t>(channels);
      for (std::uint32_t k = 0; k < channels; ++k)
        map.map[k] = static_cast<pa_channel_position_t>(source.channel_map[k]);
    } else {
      pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_AUX);
    }
    pa_stream* s = pa_stream_new(context_, "input", &spec, &map);
    if (!s) return fail(Error::other(last_error()));
    auto stream = std::make_unique<PulseStream>(*this, std::move(data), nullptr, std::move(error));
    pa_buffer_attr attr{};
    // All bits set leaves the value to the server.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 10 ms as bytes of this format: at 48000 Hz with 2 channels that is 480 frames of 8 bytes, so
    // 3840.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    // The two channel flags make the server match channels by index and not mix them, so each
    // recorded channel is the device's own. DONT_MOVE keeps the stream on this source. It starts
    // corked, so no data flows until play().
    auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMAP_CHANNELS |
        PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_START_CORKED);
    // From here the PulseStream owns `s`, even when connecting fails, so returning the error is
    // enough to release it.
    if (auto r = stream->connect(s, true, source.name.c_str(), attr, flags); !r)
      return fail(r.error());
    return AudioStreamPtr(std::move(stream));
  }

  Result<AudioStreamPtr> open_output(const AudioDevice& sink, std::uint32_t channels, double rate,
                                     OutputData data, StreamError error) override {
    Lock lock(loop_);
    if (!ready()) return fail(Error::other("the sound server isn't reachable"));
    if (channels == 0 || channels > PA_CHANNELS_MAX || rate < 1 || rate > PA_RATE_MAX)
      return fail(Error::other("Device does not support output"));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate),
                        static_cast<std::uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(context_, "playback", &spec, &map);
    if (!s) return fail(Error::other(last_error()));
    auto stream = std::make_unique<PulseStream>(*this, nullptr, std::move(data), std::move(error));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The fill level the server aims for: 40 ms, which at 48000 Hz with 2 channels is 1920 frames
    // or 15360 bytes. `minreq` asks for refills in steps of about a quarter of that.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Unlike the recording streams, playback may be moved to another sink by the server, since
    // DONT_MOVE is not set. It waits corked for play().
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (auto r = stream->connect(s, false, sink.name.c_str(), attr, flags); !r)
      return fail(r.error());
    return AudioStreamPtr(std::move(stream));
  }

  Result<AudioStreamPtr> open_playback_monitor(std::uint32_t stream_index, InputData data,
                                               StreamError error) override {
    Lock lock(loop_);
    if (!ready()) return fail(Error::other("the sound server isn't reachable"));
    // A fixed format whatever the monitored stream uses; the server converts to it.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* s = pa_stream_new(context_, "monitor", &spec, nullptr);
    if (!s) return fail(Error::other(last_error()));
    auto stream = std::make_unique<PulseStream>(*this, std::move(data), nullptr, std::move(error));
    // Limits the recording to this one playback stream and must come before connecting. On failure
    // connect() has not yet taken `s` over and the PulseStream's destructor would skip it, so it
    // is released here.
    if (pa_stream_set_monitor_stream(s, stream_index) < 0) {
      pa_stream_unref(s);
      return fail(Error::other(last_error()));
    }
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    // Not started corked, unlike the other two kinds, so data flows without play() and `data` may
    // already be called before this function returns.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (auto r = stream->connect(s, true, nullptr, attr, flags); !r) return fail(r.error());
    return AudioStreamPtr(std::move(stream));
  }

  // The listener is kept even when no server answers; events then start once a later query has
  // connected and subscribed. It runs on the loop's thread while listeners_mutex_ is held, so it
  // must not call watch_playback_streams() or unwatch(), which would wait for that same mutex
  // forever.
  std::uint64_t watch_playback_streams(
      std::function<void(std::uint32_t, PlaybackEvent)> listener) override {
    {
      Lock lock(loop_);
      ready();  // subscribes
    }
    std::lock_guard guard(listeners_mutex_);
    listeners_[++next_listener_] = std::move(listener);
    return next_listener_;
  }

  // on_subscribe() holds the same mutex while it calls listeners, so once this returns the
  // listener is not running and will not be called again.
  void unwatch(std::uint64_t handle) override {
    std::lock_guard guard(listeners_mutex_);
    listeners_.erase(handle);
  }

 private:
  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseHost*>(self)->loop_, 0);
  }
  static void on_success(pa_context*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseHost*>(self)->loop_, 0);
  }
  static void on_subscribe(pa_context*, pa_subscription_event_type_t t, std::uint32_t index,
                           void* self) {
    auto* host = static_cast<PulseHost*>(self);
    // The event value packs what kind of object changed and what happened to it into separate
    // bits, hence one mask here and another for the switch.
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    PlaybackEvent ev = PlaybackEvent::changed;
    switch (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
      case PA_SUBSCRIPTION_EVENT_NEW:
        ev = PlaybackEvent::added;
        break;
      case PA_SUBSCRIPTION_EVENT_REMOVE:
        ev = PlaybackEvent::removed;
        break;
      default:
        break;
    }
    std::lock_guard guard(host->listeners_mutex_);
    for (auto& [id, fn] : host->listeners_) fn(index, ev);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  // Created, replaced and used under the loop's lock. Null before the first connection attempt and
  // when a context could not be created.
  pa_context* context_ = nullptr;
  std::mutex listeners_mutex_;
  // Guarded by listeners_mutex_, not by the loop's lock. It belongs to the host and not to the
  // context, so listeners survive a reconnect.
  std::map<std::uint64_t, std::function<void(std::uint32_t, PlaybackEvent)>> listeners_;
  // The last handle given out; the first is 1 and none is used twice.
  std::uint64_t next_listener_ = 0;
};

// Call once, with the loop's lock held and not on the loop's thread. It returns when the server
// has made the stream ready or refused it.
Result<void> PulseStream::connect(pa_stream* s, bool record, const char* device,
                                  const pa_buffer_attr& attr, pa_stream_flags_t flags) {
  stream_ = s;
  // The callbacks are set before connecting, so that no change of state goes by without the signal
  // the loop below sleeps on.
  pa_stream_set_state_callback(s, &PulseStream::on_state, this);
  if (record)
    pa_stream_set_read_callback(s, &PulseStream::on_read, this);
  else
    pa_stream_set_write_callback(s, &PulseStream::on_write, this);
  int rc = record ? pa_stream_connect_record(s, device, &attr, flags)
                  : pa_stream_connect_playback(s, device, &attr, flags, nullptr, nullptr);
  if (rc < 0) return fail(Error::other(host_.last_error()));
  connected_ = true;
  // Waiting releases the lock so the loop's thread can talk to the server; on_state() wakes this
  // thread to look again.
  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(st)) return fail(Error::other(host_.last_error()));
    pa_threaded_mainloop_wait(host_.loop());
  }
}

PulseStream::~PulseStream() {
  if (!stream_) return;
  // Callbacks run with this lock held, so taking it on another thread waits for a running one to
  // finish. When opening a stream fails, the opener still holds the lock here, which works because
  // the loop's lock is recursive.
  PulseHost::Lock lock(host_.loop());
  // Cleared before disconnecting, so that a deliberate end is not reported through `error_` and no
  // callback reaches the object once it is gone.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (connected_) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

// Waits for the server's acknowledgement, so play() and pause() must not be called from the data
// or error callbacks: the loop's thread cannot wait for itself.
Result<void> PulseStream::cork(bool paused) {
  PulseHost::Lock lock(host_.loop());
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
    return fail(Error::other("the stream has ended"));
  pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, &PulseStream::on_done, this);
  if (!op) return fail(Error::other(host_.last_error()));
  host_.wait_for(op);
  return {};
}

void PulseStream::on_done(pa_stream*, int, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->host_.loop(), 0);
}

// Runs on the loop's thread. Reports the end of a stream to its owner, with the context's error
// text if it failed, and on each change wakes a connect() that may be waiting.
void PulseStream::on_state(pa_stream* s, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  pa_stream_state_t st = pa_stream_get_state(s);
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && me->error_) {
    me->error_(st == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(pa_stream_get_context(s)))
                                      : "the stream has ended");
  }
  pa_threaded_mainloop_signal(me->host_.loop(), 0);
}

void PulseStream::on_read(pa_stream* s, size_t, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the buffer is empty, and then there is no fragment to drop, so the loop
    // ends without pa_stream_drop().
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    if (me->in_) {
      if (data) {
        me->in_({static_cast<const float*>(data), bytes / sizeof(float)});
      } else {  // a hole in the stream: it still takes its place on the timeline
        // The silence goes out in pieces no longer than zeros_: a hole of 10000 samples becomes
        // 4096, 4096 and 1808.
        for (size_t left = bytes / sizeof(float); left > 0;) {
          size_t n = std::min(left, me->zeros_.size());
          me->in_({me->zeros_.data(), n});
          left -= n;
        }
      }
    }
    // Removes the peeked fragment. Without it the next peek would return the same one and the loop
    // would not end, so it is done even when there is no `in_`.
    pa_stream_drop(s);
  }
}

void PulseStream::on_write(pa_stream* s, size_t bytes, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  void* buffer = nullptr;
  // pa_stream_begin_write may lower this to what its buffer holds, so the code below counts with
  // `n` and not with `bytes`.
  size_t n = bytes;
  if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
  // Silence first, so whatever `out_` leaves unfilled, or the whole buffer when there is no
  // `out_`, plays as silence and not as stale memory.
  std::memset(buffer, 0, n);
  if (me->out_) me->out_({static_cast<float*>(buffer), n / sizeof(float)});
  pa_stream_write(s, buffer, n, nullptr, 0, PA_SEEK_RELATIVE);
}

}  // namespace

// Judges by the environment and the socket files alone, without connecting, so it works when the
// server does not answer. PULSE_SERVER wins when set and non-empty. With XDG_RUNTIME_DIR at
// /run/user/1000 and both sockets present the result is "/run/user/1000/pulse/native (PipeWire)".
std::string sound_server_description() {
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') {
    return std::string("PULSE_SERVER ") + server;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    // With an error code, exists() does not throw; a path that cannot be checked counts as absent.
    std::error_code ec;
    const std::filesystem::path folder(runtime);
    if (std::filesystem::exists(folder / "pulse" / "native", ec)) {
      const bool pipewire = std::filesystem::exists(folder / "pipewire-0", ec);
      return (folder / "pulse" / "native").string() + (pipewire ? " (PipeWire)" : "");
    }
  }
  return "none found";
}

AudioHost& system_audio_host() {
  // The first call creates it, exactly once even when threads race. It is never deleted, so the
  // host reference in each PulseStream stays valid during program exit too.
  static PulseHost* host = new PulseHost;  // lives as long as the process
  return *host;
}

}  // namespace zib::platform
