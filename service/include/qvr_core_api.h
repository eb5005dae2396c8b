/*
 * qvr_core_api.h - the C interface of the engine library qvr_core.so.
 *
 * Shared by the library (which defines the entry points) and by every program
 * that drives it (the UI bridge, the tests). Plain C, usable from C and C++.
 *
 * Calling convention
 *   1. engine_api_hash() must equal QVR_ENGINE_API_HASH of the caller's copy
 *      of this header; otherwise the two sides were built from different
 *      protocol versions.
 *   2. engine_store_post(post) stores the function through which every reply
 *      is delivered; engine_init_runtime(NULL) returns 0 when ready;
 *      engine_shutdown_callback() counts one caller context and returns the
 *      function to run when that context goes away (replies are discarded once
 *      every context has gone).
 *   3. Per call: buffer = engine_buffer_new(n) (grow with engine_buffer_resize),
 *      write the request fields, then
 *      engine_dispatch(QVR_OP_..., reply_port, buffer, capacity, length).
 *      The buffer belongs to the engine from that moment on. The reply arrives
 *      later, on an engine worker thread, as post(reply_port, message, length);
 *      the post function must copy the message before it returns.
 *
 * Encodings (little-endian, no padding): bool = 1 byte (0/1); u8; i32/u32 =
 * 4 bytes; u64 = 8 bytes; f64 = 8 bytes IEEE 754; string = i32 byte count +
 * UTF-8 bytes; bytes = i32 count + bytes; optional u8 = bool + the byte if
 * present; list = i32 count + records; record = fields in order.
 *
 * Reply: first byte QVR_STATUS_OK (0) + success payload, QVR_STATUS_ERROR (1) +
 * error text (string), or QVR_STATUS_FAULT (3) + fault message (string). The
 * engine also answers malformed requests (unknown operation id, message shorter
 * than its fields, negative or oversized counts, strings that are not UTF-8)
 * with QVR_STATUS_FAULT and a message saying what was wrong.
 */
#ifndef QVR_CORE_API_H
#define QVR_CORE_API_H

#include <stdbool.h>
#include <stdint.h>

#if defined(QVR_CORE_BUILDING)
#define QVR_CORE_API __attribute__((visibility("default")))
#else
#define QVR_CORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Operation ids: position of the operation name in alphabetical order.
 * Request fields -> success payload | error payload (ops without an error
 * payload cannot fail with an error text). */
/* clang-format off */
#define QVR_OP_ACTIVE_NOTES         1  /* ()                                 -> list<NoteDto> */
#define QVR_OP_ADD_ROUTE            2  /* (source str, target str, transpose i32, channels bytes)
                                          -> str route id | str */
#define QVR_OP_CLEAR_EVENTS         3  /* ()                                 -> u64 */
#define QVR_OP_CONNECT_INPUT        4  /* (port str)                         -> () | str */
#define QVR_OP_CONNECT_OUTPUT       5  /* (port str)                         -> () | str */
#define QVR_OP_CREATE_LOOPBACK      6  /* (name str)                         -> LoopbackDto | str */
#define QVR_OP_DISCONNECT_INPUT     7  /* (port str)                         -> () | str */
#define QVR_OP_DISCONNECT_OUTPUT    8  /* (port str)                         -> () | str */
#define QVR_OP_ECHO                 9  /* (text str)                         -> str */
#define QVR_OP_LAST_EVENTS          10 /* (since u64, limit u32)             -> list<EventDto> */
#define QVR_OP_LIST_INPUT_PORTS     11 /* ()                                 -> list<PortInfoDto> */
#define QVR_OP_LIST_OUTPUT_PORTS    12 /* ()                                 -> list<PortInfoDto> */
#define QVR_OP_LIST_ROUTES          13 /* ()                                 -> list<RouteDto> */
#define QVR_OP_PANIC                14 /* (flag bool, ignored)               -> u32 */
#define QVR_OP_PUBLISH_SOURCE       15 /* (name str)                         -> str port id | str */
#define QVR_OP_REMOVE_LOOPBACK      16 /* (input str)                        -> () | str */
#define QVR_OP_REMOVE_ROUTE         17 /* (id str)                           -> () | str */
#define QVR_OP_SEND                 18 /* (port str, bytes bytes)            -> () | str */
#define QVR_OP_SET_ROUTE_ENABLED    19 /* (id str, enabled bool)             -> () | str */
#define QVR_OP_SET_ROUTE_TRANSPOSE  20 /* (id str, transpose i32)            -> () | str */
#define QVR_OP_STATS                21 /* ()                                 -> StatsDto */
#define QVR_OP_SUPPORTS_LOOPBACK    22 /* ()                                 -> bool */
#define QVR_OP_UNPUBLISH_SOURCE     23 /* (id str)                           -> () | str */
/* clang-format on */

/* Ids 1..23: the first operations, numbered alphabetically. Operations added
 * later take the numbers after 23, in the order they were added. */
#define QVR_OP_FIRST 1
#define QVR_OP_LAST 23

/* clang-format off */
#define QVR_OP_LAST_TIMED_EVENTS    24 /* (since u64, limit u32)             -> list<TimedEventDto> */
#define QVR_OP_CONNECTED_INPUTS     25 /* ()                                 -> list<str> port ids */
#define QVR_OP_TAKE_NOTICES         26 /* ()                                 -> u32 notice bits */
#define QVR_OP_SET_ROUTE_CHANNELS   28 /* (id str, channels bytes)           -> () | str */
#define QVR_OP_START_CLOCK          40 /* (port str, tenths u32, resume bool) -> () | str */
#define QVR_OP_STOP_CLOCK           41 /* ()                                 -> () | str */
#define QVR_OP_SET_CLOCK_TEMPO      42 /* (tenths u32)                       -> () | str */
#define QVR_OP_START_LATENCY        43 /* (output str, input str, count u32, warmup u32,
                                          spacing_us u32, random bool, probe u8) -> () | str */
#define QVR_OP_LATENCY_STATUS       44 /* (from u32)                         -> LatencyStatusDto */
#define QVR_OP_STOP_LATENCY         36 /* ()                                 -> () | str */
#define QVR_OP_CLOCK_STATUS         37 /* ()                                 -> ClockStatusDto */
#define QVR_OP_SEQUENCER_GRAPH      31 /* ()                                 -> GraphDto */
#define QVR_OP_CONNECT_PORTS        32 /* (sender str, dest str, exclusive bool, time_update bool,
                                          time_real bool)                   -> () | str */
#define QVR_OP_DISCONNECT_PORTS     33 /* (sender str, dest str)             -> () | str */
#define QVR_OP_ADD_TAP              34 /* (source str, target str)           -> () | str */
#define QVR_OP_REMOVE_TAP           35 /* (source str, target str)           -> () | str */
/* clang-format on */

/* ---- Notices: bits of take_notices, each set by a change since the last
 * take. The descriptor from engine_notice_fd() becomes readable when a bit is
 * set while none was pending; a watcher reads the descriptor (8 bytes, to
 * clear it) and then takes the bits. A wake may find no bit set. */
#define QVR_NOTICE_EVENTS 0x1u /* events recorded, or the history cleared */
#define QVR_NOTICE_PORTS 0x2u  /* a port or client appeared, changed or went away, or a
                                  connection between two ports was made or ended */
#define QVR_NOTICE_ROUTES 0x4u /* the route table changed */
#define QVR_NOTICE_NOTES 0x8u  /* the held notes may have changed */

/*
 * Records:
 *   PortInfoDto  { id str, name str, is_virtual bool }
 *   EventDto     { seq u64, source str, kind str, channel opt u8, note opt u8,
 *                  velocity opt u8, delta_ms f64, raw bytes, destination str }
 *   RouteDto     { id str, source str, target str, enabled bool,
 *                  transpose i32, channels bytes }
 *   StatsDto     { total u64, dropped u64, active_notes u32,
 *                  kinds list<KindCountDto> }
 *   KindCountDto { kind str, count u64 }
 *   NoteDto      { channel u8, note u8 }
 *   LoopbackDto  { input str, output str }
 *   TimedEventDto { the nine fields of EventDto in their order, then
 *                   time_ns u64 }
 *     time_ns: the time the engine received the event, in nanoseconds since
 *     the Unix epoch (UTC); 0 when the clock read earlier than the epoch.
 *     For captured traffic it is the sequencer's own arrival stamp.
 *   GraphDto     { clients list<GraphClientDto>, ports list<GraphPortDto>,
 *                  subscriptions list<GraphSubscriptionDto>, taps list<TapDto> }
 *   GraphClientDto { client i32, name str, kind str ("kernel" | "user"),
 *                    card i32 (-1: none), pid i32 (-1: not known) }
 *   GraphPortDto { id str, client i32, name str, capabilities u32 (QVR_CAP_*),
 *                  type u32 (the sequencer's port type bits) }
 *   GraphSubscriptionDto { sender str, dest str, exclusive bool,
 *                          time_update bool, time_real bool, queue i32 }
 *   TapDto       { source str, target str (empty: a tap of the port alone) }
 *     A captured event of a tapped connection carries the connection's
 *     destination as its destination.
 *   LatencyStatusDto { state u8 (0 idle, 1 running, 2 finished, 3 stopped,
 *                      4 failed), count u32, sent u32, judged u32, error str,
 *                      arrivals list<LatencyArrivalDto> }
 *     judged: the probes the result covers (ids 0 .. judged-1); those of them
 *     not among the arrivals are lost. arrivals: from the index asked for.
 *   LatencyArrivalDto { id u32, ns u64, reordered bool }
 *   ClockStatusDto { running bool, port str, tenths u32, gone str }
 *     gone: the port whose going away stopped the clock (empty: none).
 *     probe: 0 SysEx F0 7D <run> <id/128> <id%128> F7, 1 Note On (channel 1
 *     even ids, 2 odd ones; note id%128, velocity 1+id/128) and its Note Off.
 */

/* Port capability bits of GraphPortDto, the sequencer's own values. */
#define QVR_CAP_READ 0x01u
#define QVR_CAP_WRITE 0x02u
#define QVR_CAP_SYNC_READ 0x04u
#define QVR_CAP_SYNC_WRITE 0x08u
#define QVR_CAP_DUPLEX 0x10u
#define QVR_CAP_SUBS_READ 0x20u
#define QVR_CAP_SUBS_WRITE 0x40u
#define QVR_CAP_NO_EXPORT 0x80u

/* ---- Reply status byte. */
#define QVR_STATUS_OK 0
#define QVR_STATUS_ERROR 1
#define QVR_STATUS_FAULT 3

/*
 * The canonical description of the operation list and the encodings above.
 * QVR_ENGINE_API_HASH is its 32-bit FNV-1a hash with the top bit cleared; a
 * unit test recomputes it, so a change of the description must come with a
 * new hash (and both sides rebuilt).
 */
#define QVR_ENGINE_API_SIGNATURE                                                         \
  "qvr-core-api/1;"                                                                      \
  "le;bool=u8;str=i32+utf8;bytes=i32+u8*;list=i32+rec*;opt=bool+u8?;"                    \
  "reply=u8(0ok,1err:str,3fault:str);"                                                   \
  "PortInfoDto{id:str,name:str,is_virtual:bool};"                                        \
  "EventDto{seq:u64,source:str,kind:str,channel:opt,note:opt,velocity:opt,delta_ms:f64," \
  "raw:bytes,destination:str};"                                                          \
  "RouteDto{id:str,source:str,target:str,enabled:bool,transpose:i32,channels:bytes};"    \
  "StatsDto{total:u64,dropped:u64,active_notes:u32,kinds:list<KindCountDto>};"           \
  "KindCountDto{kind:str,count:u64};"                                                    \
  "NoteDto{channel:u8,note:u8};"                                                         \
  "LoopbackDto{input:str,output:str};"                                                   \
  "1:active_notes()->list<NoteDto>;"                                                     \
  "2:add_route(str,str,i32,bytes)->str|str;"                                             \
  "3:clear_events()->u64;"                                                               \
  "4:connect_input(str)->()|str;"                                                        \
  "5:connect_output(str)->()|str;"                                                       \
  "6:create_loopback(str)->LoopbackDto|str;"                                             \
  "7:disconnect_input(str)->()|str;"                                                     \
  "8:disconnect_output(str)->()|str;"                                                    \
  "9:echo(str)->str;"                                                                    \
  "10:last_events(u64,u32)->list<EventDto>;"                                             \
  "11:list_input_ports()->list<PortInfoDto>;"                                            \
  "12:list_output_ports()->list<PortInfoDto>;"                                           \
  "13:list_routes()->list<RouteDto>;"                                                    \
  "14:panic(bool)->u32;"                                                                 \
  "15:publish_source(str)->str|str;"                                                     \
  "16:remove_loopback(str)->()|str;"                                                     \
  "17:remove_route(str)->()|str;"                                                        \
  "18:send(str,bytes)->()|str;"                                                          \
  "19:set_route_enabled(str,bool)->()|str;"                                              \
  "20:set_route_transpose(str,i32)->()|str;"                                             \
  "21:stats()->StatsDto;"                                                                \
  "22:supports_loopback()->bool;"                                                        \
  "23:unpublish_source(str)->()|str;"                                                    \
  "TimedEventDto{event:EventDto,time_ns:u64};"                                           \
  "24:last_timed_events(u64,u32)->list<TimedEventDto>;"                                  \
  "25:connected_inputs()->list<str>;"                                                    \
  "26:take_notices()->u32;"                                                              \
  "notices=u32(1events,2ports,4routes,8notes);notice_fd=eventfd;"                         \
  "28:set_route_channels(str,bytes)->()|str;"                                             \
  "GraphClientDto{client:i32,name:str,kind:str,card:i32,pid:i32};"                       \
  "GraphPortDto{id:str,client:i32,name:str,capabilities:u32,type:u32};"                  \
  "GraphSubscriptionDto{sender:str,dest:str,exclusive:bool,time_update:bool,"            \
  "time_real:bool,queue:i32};TapDto{source:str,target:str};"                             \
  "GraphDto{clients:list<GraphClientDto>,ports:list<GraphPortDto>,"                      \
  "subscriptions:list<GraphSubscriptionDto>,taps:list<TapDto>};"                         \
  "31:sequencer_graph()->GraphDto;"                                                      \
  "32:connect_ports(str,str,bool,bool,bool)->()|str;"                                    \
  "33:disconnect_ports(str,str)->()|str;"                                                \
  "34:add_tap(str,str)->()|str;"                                                         \
  "35:remove_tap(str,str)->()|str;"                                                      \
  "40:start_clock(str,u32,bool)->()|str;"                                                \
  "41:stop_clock()->()|str;"                                                             \
  "42:set_clock_tempo(u32)->()|str;"                                                     \
  "LatencyArrivalDto{id:u32,ns:u64,reordered:bool};"                                     \
  "LatencyStatusDto{state:u8,count:u32,sent:u32,judged:u32,error:str,"                   \
  "arrivals:list<LatencyArrivalDto>};"                                                   \
  "43:start_latency(str,str,u32,u32,u32,bool,u8)->()|str;"                                \
  "44:latency_status(u32)->LatencyStatusDto;"                                            \
  "36:stop_latency()->()|str;"                                                           \
  "ClockStatusDto{running:bool,port:str,tenths:u32,gone:str};"                           \
  "37:clock_status()->ClockStatusDto;"

#define QVR_ENGINE_API_HASH ((int32_t)377931485) /* 0x1686c6dd */

/* ---- Entry points. */

/* Delivers one reply message to a reply port; called on an engine worker
 * thread; must copy the message before it returns. */
typedef bool (*qvr_post_fn)(int64_t reply_port, const uint8_t* message, int64_t length);

/* Run by the caller when one of its contexts is torn down. */
typedef void (*qvr_shutdown_fn)(void);

/* Takes ownership of `buffer` (from engine_buffer_new/_resize, `capacity`
 * bytes, the first `length` of them the request), queues operation `op` on the
 * worker pool and returns at once. Exactly one reply is posted to
 * `reply_port`. `buffer` may be NULL when `length` is 0. */
QVR_CORE_API void engine_dispatch(int32_t op, int64_t reply_port, uint8_t* buffer, int32_t capacity,
                                  int32_t length);

/* A zero-filled buffer of `length` bytes (NULL for a length <= 0 or when out
 * of memory). */
QVR_CORE_API uint8_t* engine_buffer_new(int32_t length);

/* A buffer of at least `new_length` bytes starting with the first
 * `old_length` bytes of `buffer`; the rest is zero. `buffer` is no longer
 * valid afterwards (unless NULL is returned, which leaves it untouched). */
QVR_CORE_API uint8_t* engine_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length);

/* Releases a buffer from engine_buffer_new; a length of 0 releases nothing. */
QVR_CORE_API void engine_buffer_free(uint8_t* buffer, int32_t length);

/* QVR_ENGINE_API_HASH of the library's build. */
QVR_CORE_API int32_t engine_api_hash(void);

/* Stores the function through which every reply is posted. */
QVR_CORE_API void engine_store_post(qvr_post_fn post);

/* Binds the engine to the caller's runtime; NULL is accepted. 0 = ready. */
QVR_CORE_API int64_t engine_init_runtime(void* runtime_data);

/* Counts one more caller context; returns the callback to run when that
 * context ends. When the count returns to zero, replies are discarded. */
QVR_CORE_API qvr_shutdown_fn engine_shutdown_callback(void);

/* The engine's notice descriptor (an eventfd, non-blocking, owned by the
 * engine: never close it), or -1 when none can be made. Readable once a
 * notice bit is pending (see QVR_NOTICE_*); from the first call on, the
 * engine also hears every port announcement of the MIDI system. */
QVR_CORE_API int32_t engine_notice_fd(void);

#ifdef __cplusplus
}
#endif

#endif /* QVR_CORE_API_H */
