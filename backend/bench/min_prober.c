/*
 * A minimal round-trip prober, the yardstick of backend_latency_bench: one
 * client with one duplex port, direct output to OUT, blocking input from IN
 * with the real-time stamps of its own queue. Each probe is a 6-byte SysEx
 * (F0 7D 55 <id/128> <id%128> F7); its send time is the queue's time read
 * right before it goes out, its return time the stamp it comes back with.
 *
 *   min_prober OUT IN [count] [spacing_ms]
 *
 * Prints one line: "n=<back> lost=<lost> median=<ms> p99=<ms>" (nearest rank).
 */
#include <alsa/asoundlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long real_ns(const snd_seq_real_time_t* t) {
  return (long long)t->tv_sec * 1000000000LL + t->tv_nsec;
}

static int cmp(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT IN [count] [spacing_ms]\n", argv[0]);
    return 2;
  }
  const int count = argc > 3 ? atoi(argv[3]) : 1000;
  const double spacing_ms = argc > 4 ? atof(argv[4]) : 3.0;
  snd_seq_t* seq;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return 1;
  snd_seq_set_client_name(seq, "min prober");
  const int q = snd_seq_alloc_queue(seq);
  const int port = snd_seq_create_simple_port(seq, "probe",
                                              SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_addr_t out, in, self = {(unsigned char)snd_seq_client_id(seq), (unsigned char)port};
  if (snd_seq_parse_address(seq, &out, argv[1]) < 0 || snd_seq_parse_address(seq, &in, argv[2]) < 0)
    return 1;
  snd_seq_connect_to(seq, port, out.client, out.port);
  snd_seq_port_subscribe_t* sub;
  snd_seq_port_subscribe_alloca(&sub);
  snd_seq_port_subscribe_set_sender(sub, &in);
  snd_seq_port_subscribe_set_dest(sub, &self);
  snd_seq_port_subscribe_set_queue(sub, q);
  snd_seq_port_subscribe_set_time_update(sub, 1);
  snd_seq_port_subscribe_set_time_real(sub, 1);
  if (snd_seq_subscribe_port(seq, sub) < 0) return 1;
  snd_seq_start_queue(seq, q, NULL);
  snd_seq_drain_output(seq);

  long long* sent = calloc((size_t)count, sizeof *sent);
  double* ms = calloc((size_t)count, sizeof *ms);
  int back = 0;
  snd_seq_queue_status_t* st;
  snd_seq_queue_status_alloca(&st);
  for (int i = 0; i < count; ++i) {
    unsigned char b[6] = {0xF0, 0x7D, 0x55, (unsigned char)((i >> 7) & 0x7F),
                          (unsigned char)(i & 0x7F), 0xF7};
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_sysex(&ev, sizeof b, b);
    snd_seq_get_queue_status(seq, q, st);
    sent[i] = real_ns(snd_seq_queue_status_get_real_time(st));
    snd_seq_event_output_direct(seq, &ev);
    /* Blocking input: wait for this probe (a loop returns them in order). */
    for (;;) {
      if (snd_seq_event_input_pending(seq, 1) == 0) {
        /* A probe not back in 2 s is lost. */
        struct pollfd fds[4];
        const int n = snd_seq_poll_descriptors(seq, fds, 4, POLLIN);
        if (poll(fds, (nfds_t)n, 2000) <= 0) break;
      }
      snd_seq_event_t* r = NULL;
      if (snd_seq_event_input(seq, &r) < 0 || !r) break;
      if (r->type != SND_SEQ_EVENT_SYSEX || r->data.ext.len != 6) continue;
      const unsigned char* d = r->data.ext.ptr;
      const int id = (d[3] << 7) | d[4];
      if (d[2] != 0x55 || id >= count) continue;
      ms[back++] = (double)(real_ns(&r->time.time) - sent[id]) / 1e6;
      if (id == i) break;
    }
    struct timespec ts = {0, (long)(spacing_ms * 1e6)};
    nanosleep(&ts, NULL);
  }
  qsort(ms, (size_t)back, sizeof *ms, cmp);
  const int k50 = back ? (int)((back + 1) / 2) : 0;
  int k99 = (int)(0.99 * back + 0.999999);
  if (k99 < 1) k99 = 1;
  printf("n=%d lost=%d median=%.4f p99=%.4f\n", back, count - back, back ? ms[k50 - 1] : 0.0,
         back ? ms[k99 - 1] : 0.0);
  free(sent);
  free(ms);
  snd_seq_close(seq);
  return 0;
}
