/*
 * The per-worker cache of idle connections to webgated's keep-alive socket, in the manner
 * of nginx's upstream keepalive: a connection goes back only after a complete answer, a
 * close handler drops one that the daemon closes or writes to while idle, and cached
 * connections do not count as busy (they are idle, so a graceful stop closes them).
 */

#ifndef NGX_HTTP_WEBGATE_KEEPALIVE_H
#define NGX_HTTP_WEBGATE_KEEPALIVE_H

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_event.h>
#include <ngx_event_connect.h>

/*
 * Takes a cached connection to pc's address: NGX_OK with pc->connection set and pc->cached
 * on, or NGX_DECLINED when none is cached. The caller sets the handlers, data and log.
 */
ngx_int_t ngx_http_webgate_keepalive_get(ngx_peer_connection_t *pc);

/*
 * Keeps pc->connection, whose exchange ended with a complete answer, with at most `max`
 * connections cached in this worker (the oldest goes first); closes it instead when it is
 * no longer usable or `max` is 0. Either way pc->connection is NULL afterwards.
 */
void ngx_http_webgate_keepalive_save(ngx_peer_connection_t *pc, ngx_uint_t max);

#endif /* NGX_HTTP_WEBGATE_KEEPALIVE_H */
