/* A stand-in for libmpv with its client interface, built by the tests. It plays
 * nothing: loading a file reports a 10 s clip of 320 x 240 pixels, and every call
 * is written to a log that the test reads through stub_mpv_log(). A file name
 * containing "undecodable" ends with a decoding error. A seek lands at once unless
 * stub_mpv_set_seek() says otherwise. Built a second time without mpv_wait_event,
 * as an incomplete runtime. */

#include <mpv/client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STUB_QUEUE 32

struct stub_event {
  mpv_event event;
  mpv_event_property property;
  mpv_event_end_file end_file;
  union {
    double number;
    int flag;
    int64_t integer;
  } value;
};

struct mpv_handle {
  struct stub_event queue[STUB_QUEUE];
  int head, count;
  struct stub_event current;
  double position;
  int paused, muted;
  /* A seek not yet begun: its target, and the calls of mpv_wait_event left until it lands. */
  double seek_target;
  int seek_in;
};

static char stub_log[65536];

static void note(const char* text) {
  size_t used = strlen(stub_log);
  snprintf(stub_log + used, sizeof stub_log - used, "%s\n", text);
}

const char* stub_mpv_log(void) { return stub_log; }
void stub_mpv_clear_log(void) { stub_log[0] = 0; }

/* How the next seeks go. `late_polls` 0: the seek has begun and ended before the
 * seek command returns. Above 0: it begins only at that many calls of
 * mpv_wait_event later; till then nothing is reported, "seeking" reads false and
 * "time-pos" the old position. Below 0: it never lands. `restart_in_flight`: the
 * playback restart of something earlier (the loading, say) is reported just after
 * the command, before the seek itself. */
static int seek_late_polls;
static int seek_restart_in_flight;

void stub_mpv_set_seek(int late_polls, int restart_in_flight) {
  seek_late_polls = late_polls;
  seek_restart_in_flight = restart_in_flight;
}

static struct stub_event* push(mpv_handle* h, mpv_event_id id) {
  struct stub_event* e = &h->queue[(h->head + h->count) % STUB_QUEUE];
  if (h->count < STUB_QUEUE) h->count++;
  memset(e, 0, sizeof *e);
  e->event.event_id = id;
  return e;
}

/* A property change whose value the caller fills in. */
static struct stub_event* push_change(mpv_handle* h, uint64_t id, const char* name, mpv_format format) {
  struct stub_event* e = push(h, MPV_EVENT_PROPERTY_CHANGE);
  e->event.reply_userdata = id;
  e->property.name = name;
  e->property.format = format;
  return e;
}

/* A seek begins and ends: libmpv reports it, the new position, and the restart. */
static void land_seek(mpv_handle* h) {
  h->position = h->seek_target;
  push(h, MPV_EVENT_SEEK);
  push_change(h, 1, "time-pos", MPV_FORMAT_DOUBLE)->value.number = h->position;
  push(h, MPV_EVENT_PLAYBACK_RESTART);
}

mpv_handle* mpv_create(void) {
  note("create");
  mpv_handle* h = calloc(1, sizeof *h);
  h->muted = 1;
  return h;
}

int mpv_initialize(mpv_handle* h) {
  note("initialize");
  return 0;
}

void mpv_terminate_destroy(mpv_handle* h) {
  note("terminate");
  free(h);
}

int mpv_set_option_string(mpv_handle* h, const char* name, const char* value) {
  char line[512];
  snprintf(line, sizeof line, "option %s=%s", name, value);
  note(line);
  if (!strcmp(name, "pause")) h->paused = !strcmp(value, "yes");
  return 0;
}

int mpv_observe_property(mpv_handle* h, uint64_t id, const char* name, mpv_format format) {
  char line[256];
  snprintf(line, sizeof line, "observe %llu %s %d", (unsigned long long)id, name, (int)format);
  note(line);
  return 0;
}

int mpv_command(mpv_handle* h, const char** args) {
  char line[1024] = "command";
  for (const char** a = args; *a; ++a) {
    strncat(line, " ", sizeof line - strlen(line) - 1);
    strncat(line, *a, sizeof line - strlen(line) - 1);
  }
  note(line);
  if (!strcmp(args[0], "loadfile")) {
    if (strstr(args[1], "undecodable")) {
      struct stub_event* e = push(h, MPV_EVENT_END_FILE);
      e->end_file.reason = MPV_END_FILE_REASON_ERROR;
      e->end_file.error = 0;
      return 0;
    }
    push(h, MPV_EVENT_FILE_LOADED);
    push_change(h, 2, "duration", MPV_FORMAT_DOUBLE)->value.number = 10.0;
    push_change(h, 5, "width", MPV_FORMAT_INT64)->value.integer = 320;
    push_change(h, 6, "height", MPV_FORMAT_INT64)->value.integer = 240;
    push(h, MPV_EVENT_PLAYBACK_RESTART);
    return 0;
  }
  if (!strcmp(args[0], "seek")) {
    h->seek_target = atof(args[1]);
    if (seek_restart_in_flight) push(h, MPV_EVENT_PLAYBACK_RESTART);
    h->seek_in = seek_late_polls;
    if (!h->seek_in) land_seek(h);
    return 0;
  }
  return MPV_ERROR_INVALID_PARAMETER;
}

int mpv_set_property(mpv_handle* h, const char* name, mpv_format format, void* data) {
  char line[256];
  snprintf(line, sizeof line, "set %s=%d", name, *(int*)data);
  note(line);
  if (format != MPV_FORMAT_FLAG) return MPV_ERROR_PROPERTY_FORMAT;
  if (!strcmp(name, "pause")) push_change(h, 3, "pause", MPV_FORMAT_FLAG)->value.flag = h->paused = *(int*)data;
  else if (!strcmp(name, "mute")) push_change(h, 4, "mute", MPV_FORMAT_FLAG)->value.flag = h->muted = *(int*)data;
  else return MPV_ERROR_PROPERTY_NOT_FOUND;
  return 0;
}

int mpv_get_property(mpv_handle* h, const char* name, mpv_format format, void* data) {
  if (!strcmp(name, "seeking") && format == MPV_FORMAT_FLAG) {
    *(int*)data = 0;
    return 0;
  }
  if (!strcmp(name, "time-pos") && format == MPV_FORMAT_DOUBLE) {
    *(double*)data = h->position;
    return 0;
  }
  return MPV_ERROR_PROPERTY_NOT_FOUND;
}

#ifndef STUB_MPV_WITHOUT_WAIT_EVENT
mpv_event* mpv_wait_event(mpv_handle* h, double timeout) {
  if (h->seek_in > 0 && --h->seek_in == 0) land_seek(h);
  memset(&h->current, 0, sizeof h->current);
  if (h->count) {
    h->current = h->queue[h->head];
    h->head = (h->head + 1) % STUB_QUEUE;
    h->count--;
    if (h->current.event.event_id == MPV_EVENT_PROPERTY_CHANGE) {
      h->current.property.data = &h->current.value;
      h->current.event.data = &h->current.property;
    } else if (h->current.event.event_id == MPV_EVENT_END_FILE) {
      h->current.event.data = &h->current.end_file;
    }
  }
  return &h->current.event;
}
#endif

const char* mpv_error_string(int error) { return "stub error"; }
