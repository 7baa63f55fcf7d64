/*
 * Questions to webgated, sent in batches on one connection each (see the header). Every
 * worker is its own process with one thread, so the batches taking questions are plain
 * static state of the worker.
 */

#include "ngx_http_webgate_batch.h"
#include "ngx_http_webgate_keepalive.h"

/* Room for the first questions of a batch of more than one; it grows when they need more. */
#define WEBGATE_BATCH_OUT_SIZE 2048

/*
 * A batch takes no further question once its questions fill this many bytes: what one write
 * to a Unix socket nearly always takes whole, and a bound on what a batch holds.
 */
#define WEBGATE_BATCH_MAX_BYTES 65536

struct ngx_http_webgate_asker_s {
    ngx_http_webgate_answer_pt  handler;   /* NULL once answered or forgotten */
    void                       *data;
    ngx_log_t                  *log;
    size_t                      at;        /* where its question starts in the batch's */
};

typedef struct {
    ngx_queue_t                 queue;     /* in the batches to send this round */
    ngx_pool_t                 *pool;      /* the batch and everything it holds */
    ngx_addr_t                 *peer;
    ngx_peer_connection_t       pc;
    ngx_msec_t                  timeout;
    ngx_uint_t                  keepalive;
    ngx_uint_t                  max;
    ngx_http_webgate_asker_t   *askers;    /* max of them, n asked, answered in order */
    ngx_uint_t                  n;
    ngx_uint_t                  answered;
    u_char                     *out;       /* the framed questions */
    size_t                      out_len;
    size_t                      out_size;
    size_t                      out_sent;
    u_char                      len[2];    /* the length of the answer being read */
    size_t                      len_read;
    u_char                     *in;        /* its body */
    size_t                      in_size;
    size_t                      in_read;
    ngx_uint_t                  resent_at; /* answers in hand when last sent again */
    unsigned                    full:1;    /* takes no further question */
    unsigned                    retried:1; /* sent again, on a fresh connection */
    unsigned                    surplus:1; /* bytes came after the last answer */
    unsigned                    broken:1;  /* an answer was unusable: the stream is suspect */
} ngx_http_webgate_batch_t;

/* Batches to send at the end of this round: those taking questions, then full ones. */
static ngx_queue_t  ngx_http_webgate_batch_forming;
static ngx_event_t  ngx_http_webgate_batch_flush_event;
static ngx_uint_t   ngx_http_webgate_batch_ready;

static void ngx_http_webgate_batch_send(ngx_http_webgate_batch_t *b);
static void ngx_http_webgate_batch_flush(ngx_event_t *ev);

static void
ngx_http_webgate_batch_init(void)
{
    if (!ngx_http_webgate_batch_ready) {
        ngx_queue_init(&ngx_http_webgate_batch_forming);
        ngx_http_webgate_batch_flush_event.handler = ngx_http_webgate_batch_flush;
        ngx_http_webgate_batch_flush_event.log = ngx_cycle->log;
        ngx_http_webgate_batch_ready = 1;
    }
}

static void
ngx_http_webgate_batch_close(ngx_http_webgate_batch_t *b)
{
    if (b->pc.connection) {
        ngx_close_connection(b->pc.connection);
        b->pc.connection = NULL;
    }
}

/*
 * Ends the batch: every question not answered yet gets no answer, its asker told after the
 * cause is logged on its own log.
 */
static void
ngx_http_webgate_batch_fail(ngx_http_webgate_batch_t *b, ngx_err_t err,
    const char *fmt)
{
    ngx_uint_t                 i;
    ngx_http_webgate_asker_t  *a;
    ngx_http_webgate_answer_pt handler;

    ngx_http_webgate_batch_close(b);

    /* An asker's handler may end other requests of the batch, which then forget theirs. */
    for (i = b->answered; i < b->n; i++) {
        a = &b->askers[i];
        if (a->handler == NULL) {
            continue;
        }
        ngx_log_error(NGX_LOG_ERR, a->log, err, fmt, &b->peer->name);
        handler = a->handler;
        a->handler = NULL;
        (void) handler(a->data, NULL);
    }
    ngx_destroy_pool(b->pool);
}

/* Every question answered: the connection may carry the next batch. */
static void
ngx_http_webgate_batch_done(ngx_http_webgate_batch_t *b)
{
    if (b->keepalive > 0 && !b->surplus && !b->broken) {
        ngx_http_webgate_keepalive_save(&b->pc, b->keepalive);
    } else {
        ngx_http_webgate_batch_close(b);
    }
    ngx_destroy_pool(b->pool);
}

/*
 * The connection ended, or could not be written, between two answers with questions left;
 * or an answer could not be used, and nothing more is taken from its stream. A cached
 * connection that the daemon closed while it idled (its idle limit, a reload) shows it only
 * now, before any answer; and from a reload on the daemon answers only the question in hand
 * on a connection and closes it. The questions not answered are then asked once more
 * on a fresh connection: once for a stale cached connection, and again only after some
 * answer came, so that it ends. What happens on the fresh connection counts for
 * webgate_unreachable, never a stale cached connection alone. Returns 1 when it took the
 * batch over.
 */
static ngx_uint_t
ngx_http_webgate_batch_retry(ngx_http_webgate_batch_t *b)
{
    if (b->len_read != 0 || b->answered == b->n) {
        return 0;
    }
    if (b->answered == b->resent_at && (b->retried || !b->pc.cached)) {
        return 0;
    }
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ngx_cycle->log, 0,
                   "webgate: connection to \"%V\" ended with %ui questions "
                   "unanswered, asking on a fresh one", b->pc.name,
                   b->n - b->answered);
    ngx_http_webgate_batch_close(b);
    b->retried = 1;
    b->broken = 0;
    b->resent_at = b->answered;
    b->out_sent = b->askers[b->answered].at;
    ngx_http_webgate_batch_send(b);
    return 1;
}

/*
 * Takes n bytes of the answers, handing each answer over as it completes. Returns NGX_DONE
 * when the last answer is in (bytes past it mark the connection as not to be kept), NGX_OK
 * while answers are due, NGX_ABORT after an answer its asker could not use with questions
 * left, NGX_ERROR when memory ran out.
 */
static ngx_int_t
ngx_http_webgate_batch_take(ngx_http_webgate_batch_t *b, u_char *p, size_t n)
{
    size_t                     len, part;
    ngx_str_t                  body;
    ngx_http_webgate_asker_t  *a;
    ngx_http_webgate_answer_pt handler;

    while (n > 0) {
        if (b->answered == b->n) {
            b->surplus = 1;
            return NGX_DONE;
        }

        if (b->len_read < 2) {
            b->len[b->len_read++] = *p++;
            n--;
            if (b->len_read < 2) {
                continue;
            }
            len = ((size_t) b->len[0] << 8) | b->len[1];
            if (len > b->in_size) {
                if (b->in) {
                    ngx_pfree(b->pool, b->in);
                }
                b->in = ngx_palloc(b->pool, len);
                if (b->in == NULL) {
                    b->in_size = 0;
                    return NGX_ERROR;
                }
                b->in_size = len;
            }
            b->in_read = 0;
        }

        len = ((size_t) b->len[0] << 8) | b->len[1];
        part = ngx_min(len - b->in_read, n);
        if (part) {
            ngx_memcpy(b->in + b->in_read, p, part);
        }
        b->in_read += part;
        p += part;
        n -= part;
        if (b->in_read < len) {
            return NGX_OK;
        }

        a = &b->askers[b->answered++];
        b->len_read = 0;
        if (a->handler) {
            body.data = b->in;
            body.len = len;
            handler = a->handler;
            a->handler = NULL;
            if (handler(a->data, &body) != NGX_OK) {
                b->broken = 1;
            }
        }
        if (b->broken && b->answered < b->n) {
            return NGX_ABORT;
        }
    }
    return b->answered == b->n ? NGX_DONE : NGX_OK;
}

/*
 * Sends what is left of the questions and reads the answers that have come; called on every
 * event.
 */
static void
ngx_http_webgate_batch_process(ngx_http_webgate_batch_t *b)
{
    ngx_connection_t *c = b->pc.connection;
    ssize_t           n;
    ngx_int_t         rc;
    /*
     * One recv takes as many answers as have come. On the stack, not shared: an answer's
     * handler runs the request on, which might ask a question of its own.
     */
    u_char            buf[8192];

    if (c->read->timedout || c->write->timedout) {
        ngx_http_webgate_batch_fail(b, NGX_ETIMEDOUT,
                                    "webgate: no answer from \"%V\" in time");
        return;
    }

    if (b->out_sent < b->out_len) {
        while (b->out_sent < b->out_len) {
            n = c->send(c, b->out + b->out_sent, b->out_len - b->out_sent);
            if (n == NGX_AGAIN) {
                if (ngx_handle_write_event(c->write, 0) != NGX_OK) {
                    goto failed;
                }
                break;
            }
            if (n <= 0) {
                if (ngx_http_webgate_batch_retry(b)) {
                    return;
                }
                goto failed;
            }
            b->out_sent += n;
        }

        if (b->out_sent == b->out_len) {
            /*
             * The daemon has yet to decide, so a read now would find nothing: the answers
             * are waited for. Their arrival is an event of its own, also on an
             * edge-triggered connection whose read event nginx still takes for ready.
             * Connecting and caching leave the read event watched; it is only asked for
             * when it is not, since a level-triggered method would stop watching one that
             * is active and ready.
             */
            if (!c->read->active && ngx_handle_read_event(c->read, 0) != NGX_OK) {
                goto failed;
            }
            return;
        }

        /*
         * The socket is full: the daemon may be waiting for room to write answers before it
         * reads on, so the answers that came are taken now, or both sides would wait.
         */
    }

    for ( ;; ) {
        n = c->recv(c, buf, sizeof(buf));

        if (n == NGX_AGAIN) {
            if (ngx_handle_read_event(c->read, 0) != NGX_OK) {
                goto failed;
            }
            return;
        }
        if (n <= 0 && ngx_http_webgate_batch_retry(b)) {
            return;
        }
        if (n == 0) {
            ngx_http_webgate_batch_fail(b, 0, "webgate: \"%V\" closed the "
                                        "connection before answering");
            return;
        }
        if (n < 0) {
            goto failed;
        }
        rc = ngx_http_webgate_batch_take(b, buf, (size_t) n);
        if (rc == NGX_DONE) {
            ngx_http_webgate_batch_done(b);
            return;
        }
        if (rc == NGX_ABORT) {
            /* nothing more from this stream: the rest is asked on a fresh connection */
            if (ngx_http_webgate_batch_retry(b)) {
                return;
            }
            ngx_http_webgate_batch_fail(b, 0, "webgate: exchange with \"%V\" "
                                        "abandoned after an unusable answer");
            return;
        }
        if (rc == NGX_ERROR) {
            goto failed;
        }
    }

failed:

    ngx_http_webgate_batch_fail(b, ngx_socket_errno,
                                "webgate: exchange with \"%V\" failed");
}

static void
ngx_http_webgate_batch_event(ngx_event_t *ev)
{
    ngx_connection_t         *c = ev->data;
    ngx_http_webgate_batch_t *b = c->data;

    /* A worker that stops past worker_shutdown_timeout closes what is still busy. */
    if (c->close) {
        ngx_http_webgate_batch_fail(b, 0, "webgate: exchange with \"%V\" "
                                    "ended: the worker is stopping");
        return;
    }

    /*
     * The daemon reading the questions makes the socket writable again, which says nothing
     * once they are out: the answers come as read events.
     */
    if (ev->write && !ev->timedout && b->out_sent == b->out_len) {
        return;
    }
    ngx_http_webgate_batch_process(b);
}

/*
 * Sends the batch: on a cached connection when keep-alive is on and one is cached (never
 * for a retry), else on a new one.
 */
static void
ngx_http_webgate_batch_send(ngx_http_webgate_batch_t *b)
{
    ngx_int_t         rc = NGX_DECLINED;
    ngx_connection_t *c;

    if (b->keepalive > 0 && !b->retried) {
        rc = ngx_http_webgate_keepalive_get(&b->pc);
    }
    if (rc != NGX_OK) {
        b->pc.cached = 0;
        rc = ngx_event_connect_peer(&b->pc);
        if (rc == NGX_ERROR || rc == NGX_BUSY || rc == NGX_DECLINED) {
            ngx_http_webgate_batch_fail(b, 0,
                                        "webgate: cannot connect to \"%V\"");
            return;
        }
    }

    c = b->pc.connection;
    c->data = b;
    c->read->handler = ngx_http_webgate_batch_event;
    c->write->handler = ngx_http_webgate_batch_event;
    c->log = ngx_cycle->log;
    c->read->log = c->log;
    c->write->log = c->log;
    c->pool = b->pool;

    /* one limit for connecting, sending and reading every answer */
    ngx_add_timer(c->read, b->timeout);

    if (rc == NGX_OK) {
        ngx_http_webgate_batch_process(b);
    }
}

/* Sends the batches that took questions in this round of the event loop. */
static void
ngx_http_webgate_batch_flush(ngx_event_t *ev)
{
    ngx_queue_t              *q;
    ngx_http_webgate_batch_t *b;

    while (!ngx_queue_empty(&ngx_http_webgate_batch_forming)) {
        q = ngx_queue_head(&ngx_http_webgate_batch_forming);
        b = ngx_queue_data(q, ngx_http_webgate_batch_t, queue);
        ngx_queue_remove(q);
        ngx_http_webgate_batch_send(b);
    }
}

/*
 * The batch taking questions for q's socket and settings with room for len more bytes, or a
 * new one. Batches taking questions stay at the head of the queue, full ones at its tail.
 */
static ngx_http_webgate_batch_t *
ngx_http_webgate_batch_get(ngx_http_webgate_question_t *q, size_t len)
{
    ngx_pool_t               *pool;
    ngx_queue_t              *it;
    ngx_http_webgate_batch_t *b;

    for (it = ngx_queue_head(&ngx_http_webgate_batch_forming);
         it != ngx_queue_sentinel(&ngx_http_webgate_batch_forming);
         it = ngx_queue_next(it))
    {
        b = ngx_queue_data(it, ngx_http_webgate_batch_t, queue);
        if (b->full) {
            break;
        }
        if (b->keepalive == q->keepalive && b->max == q->batch
            && b->out_len + len <= WEBGATE_BATCH_MAX_BYTES
            && ngx_memn2cmp((u_char *) b->peer->sockaddr,
                            (u_char *) q->peer->sockaddr, b->peer->socklen,
                            q->peer->socklen)
               == 0)
        {
            return b;
        }
    }

    /* Sized for a question on its own; one batch of more grows as it fills. */
    pool = ngx_create_pool(q->batch > 1 ? NGX_DEFAULT_POOL_SIZE : 1024,
                           ngx_cycle->log);
    if (pool == NULL) {
        return NULL;
    }
    b = ngx_pcalloc(pool, sizeof(ngx_http_webgate_batch_t));
    if (b == NULL) {
        goto failed;
    }
    b->pool = pool;
    b->max = q->batch;
    b->askers = ngx_palloc(pool, b->max * sizeof(ngx_http_webgate_asker_t));
    b->out_size = b->max > 1 ? ngx_max(len, WEBGATE_BATCH_OUT_SIZE) : len;
    b->out = ngx_palloc(pool, b->out_size);
    if (b->askers == NULL || b->out == NULL) {
        goto failed;
    }
    b->peer = q->peer;
    b->timeout = q->timeout;
    b->keepalive = q->keepalive;
    b->pc.sockaddr = q->peer->sockaddr;
    b->pc.socklen = q->peer->socklen;
    b->pc.name = &q->peer->name;
    b->pc.get = ngx_event_get_peer;
    b->pc.log = ngx_cycle->log;
    b->pc.log_error = NGX_ERROR_ERR;
    ngx_queue_insert_head(&ngx_http_webgate_batch_forming, &b->queue);
    return b;

failed:

    ngx_destroy_pool(pool);
    return NULL;
}

ngx_http_webgate_asker_t *
ngx_http_webgate_ask(ngx_http_webgate_question_t *q, u_char *frame, size_t len)
{
    u_char                   *out;
    size_t                    size;
    ngx_http_webgate_batch_t *b;
    ngx_http_webgate_asker_t *a;

    ngx_http_webgate_batch_init();

    if (q->batch < 1) {
        q->batch = 1;
    }
    b = ngx_http_webgate_batch_get(q, len);
    if (b == NULL) {
        return NULL;
    }

    if (b->out_len + len > b->out_size) {
        size = ngx_max(b->out_size * 2, b->out_len + len);
        out = ngx_palloc(b->pool, size);
        if (out == NULL) {
            if (b->n == 0) {
                ngx_queue_remove(&b->queue);
                ngx_destroy_pool(b->pool);
            }
            return NULL;
        }
        ngx_memcpy(out, b->out, b->out_len);
        ngx_pfree(b->pool, b->out);
        b->out = out;
        b->out_size = size;
    }

    a = &b->askers[b->n++];
    a->handler = q->handler;
    a->data = q->data;
    a->log = q->log;
    a->at = b->out_len;
    ngx_memcpy(b->out + b->out_len, frame, len);
    b->out_len += len;
    if (q->timeout < b->timeout) {
        b->timeout = q->timeout;
    }

    if (b->max == 1) {
        /*
         * A question on its own goes out at once. Full batches of more wait for the round's
         * end like the others: sent now, a failure would answer other requests from within
         * this one's handler.
         */
        ngx_queue_remove(&b->queue);
        ngx_http_webgate_batch_send(b);
        return a;
    }

    if (b->n == b->max || b->out_len >= WEBGATE_BATCH_MAX_BYTES) {
        b->full = 1;
        ngx_queue_remove(&b->queue);
        ngx_queue_insert_tail(&ngx_http_webgate_batch_forming, &b->queue);
    }
    if (!ngx_http_webgate_batch_flush_event.posted) {
        ngx_post_event(&ngx_http_webgate_batch_flush_event, &ngx_posted_events);
    }
    return a;
}

void
ngx_http_webgate_forget(ngx_http_webgate_asker_t *asker)
{
    asker->handler = NULL;
}
