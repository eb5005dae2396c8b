/* A sequencer client with one readable port that appears when started:
 * prints the port, waits for a subscriber, prints how long that took, sends
 * COUNT Note On messages to its subscribers and exits. For the recorder's
 * --follow test.
 *   late_source NAME COUNT */
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: late_source NAME COUNT\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  snd_seq_t* seq = NULL;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return 1;
  snd_seq_set_client_name(seq, argv[1]);
  struct timespec created, now;
  clock_gettime(CLOCK_MONOTONIC, &created);
  const int port = snd_seq_create_simple_port(
      seq, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return 1;
  printf("%d:%d\n", snd_seq_client_id(seq), port);
  fflush(stdout);

  snd_seq_query_subscribe_t* subs;
  snd_seq_query_subscribe_alloca(&subs);
  snd_seq_addr_t root = {.client = (unsigned char)snd_seq_client_id(seq), .port = (unsigned char)port};
  snd_seq_query_subscribe_set_root(subs, &root);
  snd_seq_query_subscribe_set_type(subs, SND_SEQ_QUERY_SUBS_READ);
  /* Looks every millisecond, so that the time from the port's creation to
   * its first subscriber is known to about that. */
  for (;;) {
    snd_seq_query_subscribe_set_index(subs, 0);
    if (snd_seq_query_port_subscribers(seq, subs) == 0) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - created.tv_sec > 20) {
      fprintf(stderr, "late_source: nobody subscribed\n");
      return 1;
    }
    usleep(1000);
  }
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("subscribed after %.1f ms\n",
         (now.tv_sec - created.tv_sec) * 1e3 + (now.tv_nsec - created.tv_nsec) / 1e6);
  fflush(stdout);
  for (int i = 0; i < count; ++i) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 3, 40 + i % 40, 90);
    snd_seq_event_output(seq, &ev);
    snd_seq_drain_output(seq);
    usleep(2000);
  }
  usleep(200000);
  snd_seq_close(seq);
  return 0;
}
