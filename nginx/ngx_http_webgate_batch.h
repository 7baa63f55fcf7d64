/*
 * The exchange with webgated: questions go out framed on a connection, answers come back
 * framed and in order on the same connection.
 *
 * Questions that the worker's requests ask of one socket within one round of its event
 * loop may share a connection: with a batch size above 1 they are held until the round's
 * events have been handled and then go out in one write (more than a batch holds start
 * another), and the answers are read as they come, often several with one read. nginx so pays one send and
 * one read event for the batch instead of one for each question. Only the daemon's
 * keep-alive socket answers more than one question on a connection. The daemon answers a
 * connection's questions one after the other, so a question that may take long (a captcha
 * answer to verify) is asked in a batch of its own.
 */

#ifndef NGX_HTTP_WEBGATE_BATCH_H
#define NGX_HTTP_WEBGATE_BATCH_H

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_event.h>
#include <ngx_event_connect.h>

/*
 * Called once per question: with the answer's body, which lives only for the call, or with
 * NULL when no answer came (the cause is logged on the asker's log by then). Returns NGX_OK,
 * or NGX_ERROR for an answer it could not use: the stream may be out of step, so the
 * questions behind it are asked again on a fresh connection and this one is not kept.
 */
typedef ngx_int_t (*ngx_http_webgate_answer_pt)(void *data, ngx_str_t *answer);

typedef struct ngx_http_webgate_asker_s ngx_http_webgate_asker_t;

typedef struct {
    ngx_addr_t                 *peer;      /* the daemon's socket */
    ngx_msec_t                  timeout;   /* from connecting to the batch's last answer */
    ngx_uint_t                  keepalive; /* idle connections kept; 0: one per batch */
    ngx_uint_t                  batch;     /* questions at most in one write; 1: alone */
    ngx_log_t                  *log;       /* the asker's */
    ngx_http_webgate_answer_pt  handler;
    void                       *data;
} ngx_http_webgate_question_t;

/*
 * Asks `frame` (a whole frame, copied). Returns the asker's handle, or NULL when memory ran
 * out. A question asked alone (batch 1) is sent at once, and its handler may run before this
 * returns (a daemon that cannot be reached is known at once); then the handle is dead on
 * return. Others are sent at the end of the round. The handler never runs twice.
 */
ngx_http_webgate_asker_t *ngx_http_webgate_ask(ngx_http_webgate_question_t *q,
    u_char *frame, size_t len);

/* The asker has gone (its request ended) before its answer: its answer is read and dropped. */
void ngx_http_webgate_forget(ngx_http_webgate_asker_t *asker);

#endif /* NGX_HTTP_WEBGATE_BATCH_H */
