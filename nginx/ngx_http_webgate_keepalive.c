/*
 * The per-worker cache of idle connections to webgated (see the header). Every worker is
 * its own process with one thread, so the cache is plain static state of the worker.
 */

#include "ngx_http_webgate_keepalive.h"

typedef struct {
    ngx_queue_t        queue;
    ngx_connection_t  *connection;
    socklen_t          socklen;
    ngx_sockaddr_t     sockaddr;
} ngx_http_webgate_cached_t;

/* Cached connections, newest first; and records without one, for reuse. */
static ngx_queue_t  ngx_http_webgate_cached;
static ngx_queue_t  ngx_http_webgate_spare;
static ngx_uint_t   ngx_http_webgate_cached_n;
static ngx_uint_t   ngx_http_webgate_ready;

static void
ngx_http_webgate_keepalive_init(void)
{
    if (!ngx_http_webgate_ready) {
        ngx_queue_init(&ngx_http_webgate_cached);
        ngx_queue_init(&ngx_http_webgate_spare);
        ngx_http_webgate_ready = 1;
    }
}

/* Takes a cached connection out of the cache and gives its record back. */
static ngx_connection_t *
ngx_http_webgate_keepalive_take(ngx_http_webgate_cached_t *item)
{
    ngx_connection_t *c = item->connection;

    item->connection = NULL;
    ngx_queue_remove(&item->queue);
    ngx_queue_insert_head(&ngx_http_webgate_spare, &item->queue);
    ngx_http_webgate_cached_n--;
    return c;
}

static void
ngx_http_webgate_keepalive_drop(ngx_http_webgate_cached_t *item)
{
    ngx_close_connection(ngx_http_webgate_keepalive_take(item));
}

/* The log a connection writes to: the request's while in use, the cycle's while cached. */
static void
ngx_http_webgate_keepalive_set_log(ngx_connection_t *c, ngx_log_t *log)
{
    c->log = log;
    c->read->log = log;
    c->write->log = log;
}

static void
ngx_http_webgate_keepalive_dummy_handler(ngx_event_t *ev)
{
}

/*
 * An idle connection became readable: the daemon closed it (its idle limit, a reload), or
 * sent bytes nobody asked for; either way it can carry no further exchange. nginx also calls
 * this with c->close set when the worker stops.
 */
static void
ngx_http_webgate_keepalive_close_handler(ngx_event_t *ev)
{
    ngx_connection_t *c = ev->data;
    char              buf[1];
    ssize_t           n;

    if (!c->close) {
        n = recv(c->fd, buf, 1, MSG_PEEK);
        if (n == -1 && ngx_socket_errno == NGX_EAGAIN) {
            ev->ready = 0;
            if (ngx_handle_read_event(c->read, 0) == NGX_OK) {
                return;
            }
        }
    }

    ngx_http_webgate_keepalive_drop(c->data);
}

ngx_int_t
ngx_http_webgate_keepalive_get(ngx_peer_connection_t *pc)
{
    ngx_queue_t               *q;
    ngx_connection_t          *c;
    ngx_http_webgate_cached_t *item;

    ngx_http_webgate_keepalive_init();

    for (q = ngx_queue_head(&ngx_http_webgate_cached);
         q != ngx_queue_sentinel(&ngx_http_webgate_cached);
         q = ngx_queue_next(q))
    {
        item = ngx_queue_data(q, ngx_http_webgate_cached_t, queue);
        if (ngx_memn2cmp((u_char *) &item->sockaddr, (u_char *) pc->sockaddr,
                         item->socklen, pc->socklen)
            != 0)
        {
            continue;
        }

        c = ngx_http_webgate_keepalive_take(item);
        c->idle = 0;
        c->sent = 0;
        c->data = NULL;
        ngx_http_webgate_keepalive_set_log(c, pc->log);
        pc->connection = c;
        pc->cached = 1;
        return NGX_OK;
    }
    return NGX_DECLINED;
}

void
ngx_http_webgate_keepalive_save(ngx_peer_connection_t *pc, ngx_uint_t max)
{
    ngx_queue_t               *q;
    ngx_connection_t          *c = pc->connection;
    ngx_http_webgate_cached_t *item;

    pc->connection = NULL;
    if (c == NULL) {
        return;
    }
    ngx_http_webgate_keepalive_init();

    /*
     * A worker that is quitting closed its idle connections once, when told to; one cached
     * after that would stay open, untimed, until the worker exits over it.
     */
    if (max == 0 || ngx_terminate || ngx_exiting || c->read->eof || c->read->error
        || c->read->timedout || c->write->error || c->write->timedout)
    {
        goto close;
    }

    if (c->read->timer_set) {
        ngx_del_timer(c->read);
    }
    if (c->write->timer_set) {
        ngx_del_timer(c->write);
    }
    if (ngx_handle_read_event(c->read, 0) != NGX_OK) {
        goto close;
    }

    /* Full: the connection idle longest makes room. */
    while (ngx_http_webgate_cached_n >= max) {
        q = ngx_queue_last(&ngx_http_webgate_cached);
        ngx_http_webgate_keepalive_drop(
            ngx_queue_data(q, ngx_http_webgate_cached_t, queue));
    }

    if (ngx_queue_empty(&ngx_http_webgate_spare)) {
        item = ngx_palloc(ngx_cycle->pool, sizeof(ngx_http_webgate_cached_t));
        if (item == NULL) {
            goto close;
        }
    } else {
        q = ngx_queue_head(&ngx_http_webgate_spare);
        ngx_queue_remove(q);
        item = ngx_queue_data(q, ngx_http_webgate_cached_t, queue);
    }

    item->connection = c;
    item->socklen = pc->socklen;
    ngx_memcpy(&item->sockaddr, pc->sockaddr, pc->socklen);
    ngx_queue_insert_head(&ngx_http_webgate_cached, &item->queue);
    ngx_http_webgate_cached_n++;

    /* The request's pool and log go away with the request. */
    c->pool = NULL;
    ngx_http_webgate_keepalive_set_log(c, ngx_cycle->log);
    c->data = item;
    c->idle = 1;
    c->read->handler = ngx_http_webgate_keepalive_close_handler;
    c->write->handler = ngx_http_webgate_keepalive_dummy_handler;

    if (c->read->ready) {
        ngx_http_webgate_keepalive_close_handler(c->read);
    }
    return;

close:

    ngx_close_connection(c);
}
