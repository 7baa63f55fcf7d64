/*
 * nginx module that asks webgated about every request of the locations where it is on.
 * In the access phase it sends one framed Request over the daemon's Unix socket, waits for
 * the framed Response inside nginx's event loop, and then passes, refuses, serves the
 * daemon's page or redirects.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "ngx_http_webgate_batch.h"

/* The daemon's frame reader holds at most 65,536 bytes: a body of 65,534. */
#define WEBGATE_MAX_REQUEST_BODY 65534

/* Request Header Fields Too Large: nginx has no name for it. */
#define WEBGATE_HTTP_HEADERS_TOO_LARGE 431

/* Actions of the daemon's answer. */
enum {
    WEBGATE_PASS = 0,
    WEBGATE_SPLASH = 1,
    WEBGATE_DENY = 2,
    WEBGATE_SPLASH_PASS = 3,
    WEBGATE_NOTFOUND = 4,
    WEBGATE_BADREQ = 5,
    WEBGATE_CAPTCHA_BADATYPES = 6,
    WEBGATE_CAPTCHA = 7,
    WEBGATE_CAPTCHA_PASS = 8,
    WEBGATE_COUNTRY_BLACK_DENY = 9
};

typedef struct {
    ngx_flag_t                enable;
    ngx_addr_t               *peer;
    ngx_str_t                 socket_name;
    ngx_msec_t                timeout;
    ngx_flag_t                refuse_unreachable;
    ngx_str_t                 cookie;
    ngx_str_t                 captcha_arg;
    ngx_http_complex_value_t *locale;
    ngx_int_t                 keepalive; /* idle connections kept per worker */
    ngx_int_t                 batch;     /* questions at most on one connection */
} ngx_http_webgate_loc_conf_t;

typedef struct {
    ngx_array_t  names;    /* of ngx_http_server_name_t: the server's server_name */
} ngx_http_webgate_srv_conf_t;

typedef struct {
    ngx_str_t                 name;
    ngx_str_t                 value;
} ngx_http_webgate_header_t;

/* The decoded answer; its strings point into the received body. */
typedef struct {
    ngx_str_t                 ip;      /* the address the answer is for */
    ngx_uint_t                status;
    ngx_uint_t                action;
    ngx_str_t                 splashscreen;
    ngx_str_t                 location;
    ngx_str_t                 cookie;
    ngx_str_t                 real_ip;
    ngx_str_t                 captchapage;
    ngx_array_t               headers; /* of ngx_http_webgate_header_t */
} ngx_http_webgate_response_t;

typedef struct {
    ngx_http_request_t         *request;
    ngx_http_webgate_loc_conf_t *conf;
    ngx_http_webgate_asker_t   *asker;     /* while the answer is due */
    ngx_str_t                   asked_ip;  /* the address asked about */
    ngx_uint_t                  refused;   /* status for a question not asked */
    unsigned                    waiting:1;
    unsigned                    done:1;
    unsigned                    failed:1;
    unsigned                    acted:1;
    ngx_http_webgate_response_t resp;
    ngx_str_t                   real_ip;   /* for $webgate_real_ip */
} ngx_http_webgate_ctx_t;

static ngx_int_t ngx_http_webgate_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_webgate_init(ngx_conf_t *cf);
static ngx_int_t ngx_http_webgate_add_variables(ngx_conf_t *cf);
static void *ngx_http_webgate_create_srv_conf(ngx_conf_t *cf);
static void *ngx_http_webgate_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_webgate_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static char *ngx_http_webgate_socket(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_webgate_unreachable(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_webgate_batch_size(ngx_conf_t *cf, void *post,
    void *data);

static ngx_conf_post_handler_pt ngx_http_webgate_batch_post =
    ngx_http_webgate_batch_size;

static ngx_command_t ngx_http_webgate_commands[] = {

    { ngx_string("webgate"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_webgate_loc_conf_t, enable),
      NULL },

    { ngx_string("webgate_socket"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_webgate_socket,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("webgate_timeout"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_msec_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_webgate_loc_conf_t, timeout),
      NULL },

    { ngx_string("webgate_unreachable"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_webgate_unreachable,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("webgate_cookie"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_webgate_loc_conf_t, cookie),
      NULL },

    { ngx_string("webgate_captcha_arg"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_webgate_loc_conf_t, captcha_arg),
      NULL },

    { ngx_string("webgate_locale"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_set_complex_value_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_webgate_loc_conf_t, locale),
      NULL },

    { ngx_string("webgate_keepalive"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_num_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_webgate_loc_conf_t, keepalive),
      NULL },

    { ngx_string("webgate_batch"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_num_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_webgate_loc_conf_t, batch),
      &ngx_http_webgate_batch_post },

      ngx_null_command
};

static ngx_http_module_t ngx_http_webgate_module_ctx = {
    ngx_http_webgate_add_variables,    /* preconfiguration */
    ngx_http_webgate_init,             /* postconfiguration */
    NULL, NULL,
    ngx_http_webgate_create_srv_conf,  /* create server configuration */
    NULL,
    ngx_http_webgate_create_loc_conf,  /* create location configuration */
    ngx_http_webgate_merge_loc_conf    /* merge location configuration */
};

ngx_module_t ngx_http_webgate_module = {
    NGX_MODULE_V1,
    &ngx_http_webgate_module_ctx,
    ngx_http_webgate_commands,
    NGX_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    NGX_MODULE_V1_PADDING
};

static ngx_str_t ngx_http_webgate_no_cache =
    ngx_string("no-cache, no-store, must-revalidate, max-age=0");

/* ---- the request encoder: proto2, every string field written, ascending order ---- */

static size_t
webgate_varint_size(uint64_t v)
{
    size_t n = 1;

    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}

static u_char *
webgate_put_varint(u_char *p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = (u_char) ((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *p++ = (u_char) v;
    return p;
}

static size_t
webgate_field_size(size_t len)
{
    return 1 + webgate_varint_size(len) + len;
}

static u_char *
webgate_put_field(u_char *p, u_char key, ngx_str_t *s)
{
    *p++ = key;
    p = webgate_put_varint(p, s->len);
    return ngx_cpymem(p, s->data, s->len);
}

/* ---- the response decoder ---- */

typedef struct {
    u_char *pos;
    u_char *end;
} webgate_reader_t;

static ngx_int_t
webgate_get_varint(webgate_reader_t *rd, uint64_t *v)
{
    ngx_uint_t shift;
    u_char     b;

    *v = 0;
    for (shift = 0; shift < 64; shift += 7) {
        if (rd->pos >= rd->end) {
            return NGX_ERROR;
        }
        b = *rd->pos++;
        *v |= (uint64_t) (b & 0x7f) << shift;
        if (b < 0x80) {
            return NGX_OK;
        }
    }
    return NGX_ERROR;
}

/* Reads the next key and its value: a varint into *v, or delimited bytes into *s. */
static ngx_int_t
webgate_get_field(webgate_reader_t *rd, uint64_t *field, uint64_t *v,
    ngx_str_t *s, ngx_uint_t *delimited)
{
    uint64_t key, len;

    *delimited = 0;
    if (webgate_get_varint(rd, &key) != NGX_OK) {
        return NGX_ERROR;
    }
    *field = key >> 3;
    if (*field == 0) {
        return NGX_ERROR;
    }

    switch (key & 7) {
    case 0:
        return webgate_get_varint(rd, v);
    case 1:
    case 5:
        len = (key & 7) == 1 ? 8 : 4;
        if ((uint64_t) (rd->end - rd->pos) < len) {
            return NGX_ERROR;
        }
        rd->pos += len;
        *field = 0; /* fixed-width fields are skipped */
        return NGX_OK;
    case 2:
        if (webgate_get_varint(rd, &len) != NGX_OK
            || len > (uint64_t) (rd->end - rd->pos))
        {
            return NGX_ERROR;
        }
        s->data = rd->pos;
        s->len = (size_t) len;
        rd->pos += len;
        *delimited = 1;
        return NGX_OK;
    default:
        /* groups never appear in this protocol */
        return NGX_ERROR;
    }
}

/* Decodes a two-string message (Header, SplashRedirect); the first string is required. */
static ngx_int_t
webgate_decode_pair(ngx_str_t *in, ngx_str_t *first, ngx_str_t *second)
{
    webgate_reader_t rd = { in->data, in->data + in->len };
    uint64_t         field, v;
    ngx_str_t        s;
    ngx_uint_t       seen = 0, delimited;

    while (rd.pos < rd.end) {
        if (webgate_get_field(&rd, &field, &v, &s, &delimited) != NGX_OK) {
            return NGX_ERROR;
        }
        if ((field == 1 || field == 2) && !delimited) {
            return NGX_ERROR;
        }
        if (field == 1) {
            *first = s;
            seen = 1;
        } else if (field == 2) {
            *second = s;
        }
    }
    return seen ? NGX_OK : NGX_ERROR;
}

static ngx_int_t
webgate_decode_response(ngx_pool_t *pool, ngx_str_t *body,
    ngx_http_webgate_response_t *resp)
{
    webgate_reader_t           rd = { body->data, body->data + body->len };
    uint64_t                   field, v;
    ngx_str_t                  s;
    ngx_uint_t                 have_ip = 0, have_status = 0, delimited;
    ngx_http_webgate_header_t *h;

    ngx_memzero(resp, sizeof(*resp));
    if (ngx_array_init(&resp->headers, pool, 4,
                       sizeof(ngx_http_webgate_header_t)) != NGX_OK)
    {
        return NGX_ERROR;
    }

    while (rd.pos < rd.end) {
        if (webgate_get_field(&rd, &field, &v, &s, &delimited) != NGX_OK) {
            return NGX_ERROR;
        }
        if (field < 1 || field > 8) {
            continue; /* unknown fields are skipped */
        }
        /* fields 2 and 3 are varints, the others delimited */
        if ((field == 2 || field == 3) == delimited) {
            return NGX_ERROR;
        }

        switch (field) {
        case 1:
            resp->ip = s;
            have_ip = 1;
            break;
        case 2:
            resp->status = (ngx_uint_t) v;
            have_status = 1;
            break;
        case 3:
            resp->action = (ngx_uint_t) v;
            break;
        case 4:
            resp->splashscreen = s;
            break;
        case 5:
            if (webgate_decode_pair(&s, &resp->location, &resp->cookie)
                != NGX_OK)
            {
                return NGX_ERROR;
            }
            break;
        case 6:
            resp->real_ip = s;
            break;
        case 7:
            h = ngx_array_push(&resp->headers);
            if (h == NULL) {
                return NGX_ERROR;
            }
            ngx_str_null(&h->name);
            ngx_str_null(&h->value);
            if (webgate_decode_pair(&s, &h->name, &h->value) != NGX_OK) {
                return NGX_ERROR;
            }
            break;
        case 8:
            resp->captchapage = s;
            break;
        }
    }

    return (have_ip && have_status) ? NGX_OK : NGX_ERROR;
}

static ngx_uint_t
webgate_is_header_text(ngx_str_t *s)
{
    u_char *p, *last;

    for (p = s->data, last = s->data + s->len; p < last; p++) {
        if (*p == CR || *p == LF || *p == '\0') {
            return 0;
        }
    }
    return 1;
}

/*
 * Every string of the answer that nginx writes into a header line, to the client or to
 * the upstream: the headers, the redirect and its cookie, and the address for X-Real-IP.
 * nginx writes them as they are, so a line break would start a header or a body of the
 * daemon's making. Such an answer comes from a broken daemon and counts as malformed.
 */
static ngx_int_t
webgate_check_response(ngx_http_webgate_response_t *resp)
{
    ngx_uint_t                 i;
    ngx_http_webgate_header_t *h = resp->headers.elts;

    for (i = 0; i < resp->headers.nelts; i++) {
        if (h[i].name.len == 0
            || !webgate_is_header_text(&h[i].name)
            || !webgate_is_header_text(&h[i].value))
        {
            return NGX_ERROR;
        }
    }

    if (!webgate_is_header_text(&resp->location)
        || !webgate_is_header_text(&resp->cookie)
        || !webgate_is_header_text(&resp->real_ip))
    {
        return NGX_ERROR;
    }
    return NGX_OK;
}

/* ---- building the question ---- */

/*
 * Whether host (lower-case, as $host) is one of the names of the server that serves the
 * request, matched as nginx matches server_name: exactly, "*.example.com",
 * ".example.com", "www.example.*" or a regular expression.
 */
static ngx_uint_t
ngx_http_webgate_server_named(ngx_http_request_t *r, ngx_str_t *host)
{
    size_t                        len;
    ngx_str_t                     name;
    ngx_uint_t                    i;
    ngx_http_server_name_t       *sn;
    ngx_http_webgate_srv_conf_t  *wscf;

    wscf = ngx_http_get_module_srv_conf(r, ngx_http_webgate_module);
    sn = wscf->names.elts;
    for (i = 0; i < wscf->names.nelts; i++) {
#if (NGX_PCRE)
        if (sn[i].regex) {
            if (ngx_http_regex_exec(r, sn[i].regex, host) == NGX_OK) {
                return 1;
            }
            continue;
        }
#endif
        name = sn[i].name;
        if (name.len == 0) {
            continue;
        }

        if (name.data[0] == '*' || name.data[0] == '.') {
            /* "*.example.com" needs a label before ".example.com";
             * ".example.com" also names example.com itself */
            len = name.len - (name.data[0] == '*');
            if (host->len > len
                && ngx_strncasecmp(host->data + host->len - len,
                                   name.data + name.len - len, len) == 0)
            {
                return 1;
            }
            if (name.data[0] == '.' && host->len == name.len - 1
                && ngx_strncasecmp(host->data, name.data + 1, host->len) == 0)
            {
                return 1;
            }
            continue;
        }

        if (name.len > 1 && name.data[name.len - 1] == '*') {
            len = name.len - 1;             /* "www.example." */
            if (host->len > len
                && ngx_strncasecmp(host->data, name.data, len) == 0)
            {
                return 1;
            }
            continue;
        }

        if (host->len == name.len
            && ngx_strncasecmp(host->data, name.data, name.len) == 0)
        {
            return 1;
        }
    }
    return 0;
}

/*
 * The host and the URL asked about are those nginx routes on: the host of an absolute
 * request line before the Host header, lower-cased and without port or trailing dot
 * ($host), when it is one of the names of the server that serves the request. Otherwise
 * nginx serves it as the default server of its address, whatever the host says, and the
 * question names the server's own name (its first server_name, empty without one): a
 * client must not be judged as a whitelisted domain that this server does not serve.
 * The raw Host header would also let a client add a port the daemon cannot parse. The URL
 * carries the port nginx listens on, as nginx's own redirects do (port_in_redirect),
 * because the daemon sends a solved splash challenge back to that URL.
 */
static ngx_int_t
ngx_http_webgate_url(ngx_http_request_t *r, ngx_str_t *host, ngx_str_t *url)
{
    u_char                    *p;
    ngx_str_t                  scheme;
    in_port_t                  port, default_port;
    ngx_http_core_srv_conf_t  *cscf;
    ngx_http_core_loc_conf_t  *clcf;

    cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);
    if (r->headers_in.server.len
        && ngx_http_webgate_server_named(r, &r->headers_in.server))
    {
        *host = r->headers_in.server;
    } else {
        /* no Host (HTTP/1.0), or one this server does not name: its first name, unless
         * that is a pattern ("*.example.com", "mail.example.*", a regular expression),
         * which names no host */
        *host = cscf->server_name;
        if (host->len
            && (host->data[0] == '*' || host->data[0] == '~'
                || host->data[host->len - 1] == '*'))
        {
            host->len = 0;
        }
    }

#if (NGX_HTTP_SSL)
    if (r->connection->ssl) {
        ngx_str_set(&scheme, "https://");
        default_port = 443;
    } else
#endif
    {
        ngx_str_set(&scheme, "http://");
        default_port = 80;
    }

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    port = 0;
    if (clcf->port_in_redirect && host->len) {
        port = ngx_inet_get_port(r->connection->local_sockaddr);
        if (port == default_port) {
            port = 0;
        }
    }

    url->len = scheme.len + host->len + (port ? sizeof(":65535") - 1 : 0)
               + r->unparsed_uri.len;
    url->data = ngx_pnalloc(r->pool, url->len);
    if (url->data == NULL) {
        return NGX_ERROR;
    }
    p = ngx_cpymem(url->data, scheme.data, scheme.len);
    p = ngx_cpymem(p, host->data, host->len);
    if (port) {
        p = ngx_sprintf(p, ":%ui", (ngx_uint_t) port);
    }
    p = ngx_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);
    url->len = p - url->data;

    return NGX_OK;
}

/*
 * Builds the framed question into *out. Returns NGX_OK, or the status to refuse the
 * request with: 431 when the question is larger than the daemon reads (the client's own
 * headers make it so), 500 when memory runs out. *alone is set for a question that carries
 * a captcha answer: its verification may take the daemon long, so it is asked on a
 * connection of its own.
 */
static ngx_int_t
ngx_http_webgate_build_request(ngx_http_request_t *r,
    ngx_http_webgate_loc_conf_t *wlcf, ngx_buf_t **out, ngx_uint_t *alone)
{
    size_t           size, hsize;
    u_char          *p, *q;
    ngx_str_t        ip, ua, url, uid, captcha, host, locale;
    ngx_buf_t       *b;
    ngx_list_part_t *part;
    ngx_table_elt_t *h;
    ngx_uint_t       i;

    ip = r->connection->addr_text;

    ngx_str_null(&ua);
    if (r->headers_in.user_agent) {
        ua = r->headers_in.user_agent->value;
    }

    if (ngx_http_webgate_url(r, &host, &url) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ngx_str_null(&uid);
    if (wlcf->cookie.len) {
        (void) ngx_http_parse_multi_header_lines(&r->headers_in.cookies,
                                                 &wlcf->cookie, &uid);
    }

    ngx_str_null(&captcha);
    if (wlcf->captcha_arg.len
        && ngx_http_arg(r, wlcf->captcha_arg.data, wlcf->captcha_arg.len,
                        &captcha) == NGX_OK && captcha.len)
    {
        q = ngx_pnalloc(r->pool, captcha.len);
        if (q == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        p = q;
        ngx_unescape_uri(&p, &captcha.data, captcha.len,
                         0);
        captcha.data = q;
        captcha.len = p - q;
    }

    ngx_str_null(&locale);
    if (wlcf->locale
        && ngx_http_complex_value(r, wlcf->locale, &locale) != NGX_OK)
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    size = webgate_field_size(ip.len) + webgate_field_size(ua.len)
           + webgate_field_size(url.len) + webgate_field_size(uid.len)
           + webgate_field_size(captcha.len) + webgate_field_size(host.len)
           + webgate_field_size(locale.len);

    part = &r->headers_in.headers.part;
    h = part->elts;
    for (i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            h = part->elts;
            i = 0;
        }
        hsize = webgate_field_size(h[i].key.len)
                + webgate_field_size(h[i].value.len);
        size += webgate_field_size(hsize);
    }

    if (size > WEBGATE_MAX_REQUEST_BODY) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "webgate: request of %uz bytes is too large to ask about",
                      size);
        return WEBGATE_HTTP_HEADERS_TOO_LARGE;
    }

    b = ngx_create_temp_buf(r->pool, size + 2);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    p = b->last;
    *p++ = (u_char) (size >> 8);
    *p++ = (u_char) (size & 0xff);
    p = webgate_put_field(p, 0x0a, &ip);
    p = webgate_put_field(p, 0x12, &ua);
    p = webgate_put_field(p, 0x1a, &url);
    p = webgate_put_field(p, 0x22, &uid);

    part = &r->headers_in.headers.part;
    h = part->elts;
    for (i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            h = part->elts;
            i = 0;
        }
        hsize = webgate_field_size(h[i].key.len)
                + webgate_field_size(h[i].value.len);
        *p++ = 0x2a;
        p = webgate_put_varint(p, hsize);
        p = webgate_put_field(p, 0x0a, &h[i].key);
        p = webgate_put_field(p, 0x12, &h[i].value);
    }

    p = webgate_put_field(p, 0x32, &captcha);
    p = webgate_put_field(p, 0x3a, &host);
    p = webgate_put_field(p, 0x42, &locale);
    b->last = p;

    *out = b;
    *alone = captcha.len > 0;
    return NGX_OK;
}

/* ---- the exchange ---- */

static void
ngx_http_webgate_cleanup(void *data)
{
    ngx_http_webgate_ctx_t *ctx = data;

    if (ctx->asker) {
        ngx_http_webgate_forget(ctx->asker);
        ctx->asker = NULL;
    }
}

/* Ends the exchange and lets the request go on through its phases. */
static void
ngx_http_webgate_finish(ngx_http_webgate_ctx_t *ctx, ngx_uint_t failed)
{
    ngx_http_request_t *r = ctx->request;
    ngx_connection_t   *c = r->connection;

    ctx->asker = NULL;
    ctx->failed = failed;
    ctx->done = 1;

    if (ctx->waiting) {
        ctx->waiting = 0;
        ngx_http_core_run_phases(r);
        ngx_http_run_posted_requests(c);
    }
}

/*
 * The daemon's answer, or NULL for none (the exchange logged why). NGX_ERROR for an answer
 * that cannot be used: nothing more is taken from the connection it came on.
 */
static ngx_int_t
ngx_http_webgate_answer(void *data, ngx_str_t *answer)
{
    ngx_http_webgate_ctx_t *ctx = data;
    ngx_http_request_t     *r = ctx->request;
    ngx_str_t               body;

    if (answer == NULL) {
        ngx_http_webgate_finish(ctx, 1);
        return NGX_OK;
    }

    /* The answer's strings point into its body, which must live as long as the request. */
    body.len = answer->len;
    body.data = ngx_pnalloc(r->pool, body.len ? body.len : 1);
    if (body.data == NULL) {
        ngx_http_webgate_finish(ctx, 1);
        return NGX_OK;
    }
    ngx_memcpy(body.data, answer->data, body.len);

    if (webgate_decode_response(r->pool, &body, &ctx->resp) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "webgate: malformed answer from \"%V\"",
                      &ctx->conf->peer->name);
        ngx_http_webgate_finish(ctx, 1);
        return NGX_ERROR;
    }

    /*
     * The daemon answers for the address asked about. Another address means an answer
     * meant for another question: the stream is out of step, and nothing more on it is used.
     */
    if (ctx->resp.ip.len != ctx->asked_ip.len
        || ngx_memcmp(ctx->resp.ip.data, ctx->asked_ip.data, ctx->asked_ip.len) != 0)
    {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "webgate: answer from \"%V\" for another address",
                      &ctx->conf->peer->name);
        ngx_http_webgate_finish(ctx, 1);
        return NGX_ERROR;
    }

    if (webgate_check_response(&ctx->resp) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "webgate: answer from \"%V\" with a header that cannot "
                      "be sent", &ctx->conf->peer->name);
        ngx_http_webgate_finish(ctx, 1);
        return NGX_ERROR;
    }

    ngx_http_webgate_finish(ctx, 0);
    return NGX_OK;
}

/*
 * Returns NGX_OK when the question is on its way or already answered (ctx->done), or the
 * status to refuse the request with for a question not asked.
 */
static ngx_int_t
ngx_http_webgate_start(ngx_http_request_t *r, ngx_http_webgate_ctx_t *ctx,
    ngx_http_webgate_loc_conf_t *wlcf)
{
    ngx_int_t                    rc;
    ngx_buf_t                   *out;
    ngx_uint_t                   alone;
    ngx_http_webgate_asker_t    *asker;
    ngx_http_webgate_question_t  q;

    rc = ngx_http_webgate_build_request(r, wlcf, &out, &alone);
    if (rc != NGX_OK) {
        return rc;
    }

    ctx->conf = wlcf;
    ctx->asked_ip = r->connection->addr_text;
    q.peer = wlcf->peer;
    q.timeout = wlcf->timeout;
    q.keepalive = (ngx_uint_t) wlcf->keepalive;
    q.batch = alone ? 1 : (ngx_uint_t) wlcf->batch;
    q.log = r->connection->log;
    q.handler = ngx_http_webgate_answer;
    q.data = ctx;

    asker = ngx_http_webgate_ask(&q, out->pos, out->last - out->pos);
    if (asker == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    /* A question asked alone may have its answer, or its failure, already. */
    if (!ctx->done) {
        ctx->asker = asker;
    }
    return NGX_OK;
}

/* ---- acting on the answer ---- */

static ngx_int_t
ngx_http_webgate_add_header(ngx_http_request_t *r, ngx_str_t *name,
    ngx_str_t *value)
{
    ngx_table_elt_t *h;

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    h->hash = 1;
    h->key = *name;
    h->value = *value;
    h->lowcase_key = NULL;
#if (nginx_version >= 1023000)
    h->next = NULL;
#endif
    return NGX_OK;
}

static ngx_int_t
ngx_http_webgate_add_answer_headers(ngx_http_request_t *r,
    ngx_http_webgate_response_t *resp)
{
    ngx_uint_t                 i;
    ngx_http_webgate_header_t *h = resp->headers.elts;

    for (i = 0; i < resp->headers.nelts; i++) {
        if (ngx_http_webgate_add_header(r, &h[i].name, &h[i].value)
            != NGX_OK)
        {
            return NGX_ERROR;
        }
    }
    return NGX_OK;
}

static ngx_int_t
ngx_http_webgate_has_header(ngx_http_webgate_response_t *resp, char *name)
{
    ngx_uint_t                 i;
    ngx_http_webgate_header_t *h = resp->headers.elts;

    for (i = 0; i < resp->headers.nelts; i++) {
        if (h[i].name.len == ngx_strlen(name)
            && ngx_strncasecmp(h[i].name.data, (u_char *) name,
                               h[i].name.len) == 0)
        {
            return 1;
        }
    }
    return 0;
}

/* Serves one of the daemon's pages, never to be cached. */
static ngx_int_t
ngx_http_webgate_send_page(ngx_http_request_t *r, ngx_str_t *page,
    ngx_http_webgate_response_t *resp)
{
    ngx_int_t   rc;
    ngx_buf_t  *b;
    ngx_chain_t out;
    ngx_str_t   cache_control = ngx_string("Cache-Control");

    if (ngx_http_discard_request_body(r) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (ngx_http_webgate_add_answer_headers(r, resp) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (!ngx_http_webgate_has_header(resp, "Cache-Control")
        && ngx_http_webgate_add_header(r, &cache_control,
                                       &ngx_http_webgate_no_cache) != NGX_OK)
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = page->len;
    ngx_str_set(&r->headers_out.content_type, "text/html; charset=utf-8");
    r->headers_out.content_type_len = sizeof("text/html") - 1;
    r->headers_out.content_type_lowcase = NULL;

    if (page->len == 0 || r->method == NGX_HTTP_HEAD) {
        r->header_only = 1;
    }

    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    b->pos = page->data;
    b->last = page->data + page->len;
    b->memory = 1;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;
    return ngx_http_output_filter(r, &out);
}

static ngx_int_t
ngx_http_webgate_redirect(ngx_http_request_t *r, ngx_str_t *location,
    ngx_str_t *cookie)
{
    ngx_str_t set_cookie = ngx_string("Set-Cookie");
    ngx_str_t cache_control = ngx_string("Cache-Control");

    if (ngx_http_discard_request_body(r) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ngx_http_clear_location(r);
    r->headers_out.location = ngx_list_push(&r->headers_out.headers);
    if (r->headers_out.location == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    r->headers_out.location->hash = 1;
#if (nginx_version >= 1023000)
    r->headers_out.location->next = NULL;
#endif
    ngx_str_set(&r->headers_out.location->key, "Location");
    r->headers_out.location->value = *location;

    if (cookie && cookie->len
        && ngx_http_webgate_add_header(r, &set_cookie, cookie) != NGX_OK)
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (ngx_http_webgate_add_header(r, &cache_control,
                                    &ngx_http_webgate_no_cache) != NGX_OK)
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    return NGX_HTTP_MOVED_TEMPORARILY;
}

/*
 * Where a client goes once its captcha answer is accepted: the page it came from, when the
 * Referer names this same host; otherwise the site's root. A Referer elsewhere is never
 * followed, so the check path cannot be used to send clients to another site.
 */
static ngx_int_t
ngx_http_webgate_captcha_back(ngx_http_request_t *r)
{
    ngx_str_t  back = ngx_string("/");
    ngx_str_t  ref, host;
    u_char    *p, *last;

    if (r->headers_in.referer && r->headers_in.host) {
        ref = r->headers_in.referer->value;
        host = r->headers_in.host->value;
        p = ref.data;
        last = ref.data + ref.len;

        if (ref.len > 7 && ngx_strncasecmp(p, (u_char *) "http://", 7) == 0) {
            p += 7;
        } else if (ref.len > 8
                   && ngx_strncasecmp(p, (u_char *) "https://", 8) == 0)
        {
            p += 8;
        } else {
            p = NULL;
        }

        if (p && (size_t) (last - p) >= host.len
            && ngx_strncasecmp(p, host.data, host.len) == 0
            && (p + host.len == last || p[host.len] == '/'
                || p[host.len] == '?'))
        {
            back = ref;
        }
    }

    return ngx_http_webgate_redirect(r, &back, NULL);
}

/*
 * X-Real-IP, whatever its case, also written with "_" (nginx passes such names on with
 * underscores_in_headers on): FastCGI, uwsgi and CGI-style upstreams read X_Real_IP and
 * X-Real-IP as one variable.
 */
static ngx_uint_t
ngx_http_webgate_is_real_ip(ngx_str_t *name)
{
    ngx_uint_t  i;
    u_char      c;
    static u_char  want[] = "x-real-ip";

    if (name->len != sizeof(want) - 1) {
        return 0;
    }
    for (i = 0; i < name->len; i++) {
        c = ngx_tolower(name->data[i]);
        if (c != want[i] && !(c == '_' && want[i] == '-')) {
            return 0;
        }
    }
    return 1;
}

/*
 * The address an answer was made for, into *value: its X-Real-IP header, else (a refusal;
 * a PASS for a whitelisted client or a valid UID cookie) the decided address. *value is
 * left as it is when the answer names neither.
 */
static void
ngx_http_webgate_answer_real_ip(ngx_http_webgate_response_t *resp,
    ngx_str_t *value)
{
    ngx_uint_t                 i;
    ngx_http_webgate_header_t *h = resp->headers.elts;

    if (resp->real_ip.len) {
        *value = resp->real_ip;
    }
    for (i = 0; i < resp->headers.nelts; i++) {
        if (ngx_http_webgate_is_real_ip(&h[i].name)) {
            *value = h[i].value;
        }
    }
}

/*
 * Leaves exactly one X-Real-IP request header, holding value, so that an upstream reached
 * from here (proxy_pass, an error page) never sees an address the client chose. An nginx
 * list cannot drop an element: when the client sent more than one, the list is built anew
 * without the others. Fields of headers_in that point at elements of the old list still
 * read the same, since the old elements stay in the pool unchanged.
 */
static ngx_int_t
ngx_http_webgate_set_real_ip(ngx_http_request_t *r, ngx_str_t *value)
{
    ngx_uint_t       i, n;
    ngx_list_t       fresh;
    ngx_list_part_t *part;
    ngx_table_elt_t *h, *kept, *copy;

    kept = NULL;
    n = 0;
    part = &r->headers_in.headers.part;
    h = part->elts;
    for (i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            h = part->elts;
            i = 0;
        }
        if (ngx_http_webgate_is_real_ip(&h[i].key)) {
            if (kept == NULL) {
                kept = &h[i];
            }
            n++;
        }
    }

    if (kept == NULL) {
        kept = ngx_list_push(&r->headers_in.headers);
        if (kept == NULL) {
            return NGX_ERROR;
        }
    }
    /* named anew too when the client wrote it X_Real_IP */
    ngx_str_set(&kept->key, "X-Real-IP");
    kept->lowcase_key = (u_char *) "x-real-ip";
    /* the hash nginx gives a parsed header, so proxy_set_header X-Real-IP
     * still replaces this one */
    kept->hash = ngx_hash_key(kept->lowcase_key, kept->key.len);
    kept->value = *value;
#if (nginx_version >= 1023000)
    kept->next = NULL;
#endif

    if (n > 1) {
        if (ngx_list_init(&fresh, r->pool, r->headers_in.headers.nalloc,
                          sizeof(ngx_table_elt_t))
            != NGX_OK)
        {
            return NGX_ERROR;
        }

        part = &r->headers_in.headers.part;
        h = part->elts;
        for (i = 0; /* void */; i++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }
                part = part->next;
                h = part->elts;
                i = 0;
            }
            if (&h[i] != kept && ngx_http_webgate_is_real_ip(&h[i].key)) {
                continue;
            }
            copy = ngx_list_push(&fresh);
            if (copy == NULL) {
                return NGX_ERROR;
            }
            *copy = h[i];
            if (&h[i] == kept) {
                kept = copy;
            }
        }

        /* the request's list is replaced only once complete */
        r->headers_in.headers = fresh;
        if (fresh.last == &fresh.part) {
            /* the last part is the one inside the list's header, which moved */
            r->headers_in.headers.last = &r->headers_in.headers.part;
        }
    }

#if (NGX_HTTP_REALIP)
    r->headers_in.x_real_ip = kept;
#endif
    return NGX_OK;
}

static ngx_int_t
ngx_http_webgate_act(ngx_http_request_t *r, ngx_http_webgate_ctx_t *ctx,
    ngx_http_webgate_loc_conf_t *wlcf)
{
    ngx_http_webgate_response_t *resp = &ctx->resp;
    ngx_str_t                    real_ip;
    ngx_int_t                    rc;

    ctx->acted = 1;

    /* Set before any outcome: a refusal's error page may be served upstream too. */
    real_ip = r->connection->addr_text;
    if (!ctx->refused && !ctx->failed && resp->status == 0) {
        ngx_http_webgate_answer_real_ip(resp, &real_ip);
    }
    if (ngx_http_webgate_set_real_ip(r, &real_ip) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (ctx->refused) {
        /* the question was not asked: nothing the daemon says could change this */
        return ctx->refused;
    }

    if (ctx->failed) {
        if (wlcf->refuse_unreachable) {
            ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                          "webgate: refusing the request without an answer");
            return NGX_HTTP_SERVICE_UNAVAILABLE;
        }
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "webgate: passing the request without an answer");
        return NGX_DECLINED;
    }

    if (resp->status != 0) {
        /*
         * The daemon answered, but could not handle the question (an address or URL it
         * cannot parse, a page it cannot build). Clients can cause that on purpose, so
         * it never falls back to webgate_unreachable.
         */
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "webgate: the daemon could not handle the request of %V "
                      "(status %ui): refusing it", &r->connection->addr_text,
                      resp->status);
        return NGX_HTTP_BAD_REQUEST;
    }

    switch (resp->action) {
    case WEBGATE_PASS:
        ctx->real_ip = real_ip;
        return NGX_DECLINED;

    case WEBGATE_DENY:
    case WEBGATE_COUNTRY_BLACK_DENY:
        return NGX_HTTP_FORBIDDEN;

    case WEBGATE_SPLASH:
        rc = ngx_http_webgate_send_page(r, &resp->splashscreen, resp);
        break;

    case WEBGATE_CAPTCHA:
        rc = ngx_http_webgate_send_page(r, &resp->captchapage, resp);
        break;

    case WEBGATE_SPLASH_PASS:
        return ngx_http_webgate_redirect(r, &resp->location, &resp->cookie);

    case WEBGATE_CAPTCHA_PASS:
        return ngx_http_webgate_captcha_back(r);

    case WEBGATE_NOTFOUND:
        return NGX_HTTP_NOT_FOUND;

    case WEBGATE_BADREQ:
        return NGX_HTTP_BAD_REQUEST;

    case WEBGATE_CAPTCHA_BADATYPES:
        return 406; /* Not Acceptable */

    default:
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "webgate: unknown action %ui", resp->action);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* a page was sent: the request is finished here */
    ngx_http_finalize_request(r, rc);
    return NGX_DONE;
}

/* The context survives internal redirects through the pool's cleanup list. */
static ngx_http_webgate_ctx_t *
ngx_http_webgate_get_ctx(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t     *cln;
    ngx_http_webgate_ctx_t *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_webgate_module);
    if (ctx == NULL && (r->internal || r->filter_finalize)) {
        for (cln = r->pool->cleanup; cln; cln = cln->next) {
            if (cln->handler == ngx_http_webgate_cleanup) {
                ctx = cln->data;
                ngx_http_set_ctx(r, ctx, ngx_http_webgate_module);
                break;
            }
        }
    }
    return ctx;
}

static ngx_int_t
ngx_http_webgate_handler(ngx_http_request_t *r)
{
    ngx_int_t                    rc;
    ngx_http_webgate_loc_conf_t *wlcf;
    ngx_http_webgate_ctx_t      *ctx;
    ngx_pool_cleanup_t          *cln;

    wlcf = ngx_http_get_module_loc_conf(r, ngx_http_webgate_module);
    if (!wlcf->enable || r != r->main) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_webgate_get_ctx(r);
    if (ctx) {
        if (!ctx->done) {
            /* woken by the client connection while the daemon has not answered */
            ctx->waiting = 1;
            return NGX_AGAIN;
        }
        if (ctx->acted) {
            /* an internal redirect after the answer: asked once already */
            return NGX_DECLINED;
        }
        return ngx_http_webgate_act(r, ctx, wlcf);
    }

    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_webgate_ctx_t));
    if (ctx == NULL) {
        return NGX_ERROR;
    }
    ctx->request = r;

    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return NGX_ERROR;
    }
    cln->handler = ngx_http_webgate_cleanup;
    cln->data = ctx;
    ngx_http_set_ctx(r, ctx, ngx_http_webgate_module);

    rc = ngx_http_webgate_start(r, ctx, wlcf);
    if (rc == NGX_ERROR) {
        ctx->done = 1;
        ctx->failed = 1;
    } else if (rc != NGX_OK) {
        ctx->done = 1;
        ctx->refused = rc;
    }

    if (ctx->done) {
        return ngx_http_webgate_act(r, ctx, wlcf);
    }

    ctx->waiting = 1;
    return NGX_AGAIN;
}

/* ---- $webgate_real_ip ---- */

static ngx_int_t
ngx_http_webgate_real_ip_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_webgate_ctx_t *ctx = ngx_http_webgate_get_ctx(r->main);

    if (ctx == NULL || !ctx->done || ctx->real_ip.len == 0) {
        v->not_found = 1;
        return NGX_OK;
    }
    v->len = ctx->real_ip.len;
    v->data = ctx->real_ip.data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    return NGX_OK;
}

static void
ngx_http_webgate_set_variable(ngx_http_variable_value_t *v, u_char *data,
    size_t len)
{
    v->len = len;
    v->data = data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
}

/*
 * $webgate_action: the action of the daemon's answer by name, "unreachable" when there was
 * no usable answer (no daemon, time-out, an answer that does not decode) and "not_asked"
 * for a question too large to send; empty where the module did not ask.
 */
static ngx_int_t
ngx_http_webgate_action_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    static ngx_str_t names[] = {
        ngx_string("PASS"), ngx_string("SPLASH"), ngx_string("DENY"),
        ngx_string("SPLASH_PASS"), ngx_string("NOTFOUND"), ngx_string("BADREQ"),
        ngx_string("CAPTCHA_BADATYPES"), ngx_string("CAPTCHA"),
        ngx_string("CAPTCHA_PASS"), ngx_string("COUNTRY_BLACK_DENY")
    };
    ngx_http_webgate_ctx_t *ctx = ngx_http_webgate_get_ctx(r->main);
    ngx_str_t               name;

    if (ctx == NULL || !ctx->done) {
        v->not_found = 1;
        return NGX_OK;
    }
    if (ctx->refused) {
        ngx_str_set(&name, "not_asked");
    } else if (ctx->failed) {
        ngx_str_set(&name, "unreachable");
    } else if (ctx->resp.action < sizeof(names) / sizeof(names[0])) {
        name = names[ctx->resp.action];
    } else {
        ngx_str_set(&name, "unknown");
    }
    ngx_http_webgate_set_variable(v, name.data, name.len);
    return NGX_OK;
}

/* $webgate_status: "OK" or "FAIL" of the daemon's answer; empty without one. */
static ngx_int_t
ngx_http_webgate_status_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_webgate_ctx_t *ctx = ngx_http_webgate_get_ctx(r->main);

    if (ctx == NULL || !ctx->done || ctx->refused || ctx->failed) {
        v->not_found = 1;
        return NGX_OK;
    }
    if (ctx->resp.status == 0) {
        ngx_http_webgate_set_variable(v, (u_char *) "OK", 2);
    } else {
        ngx_http_webgate_set_variable(v, (u_char *) "FAIL", 4);
    }
    return NGX_OK;
}

static ngx_int_t
ngx_http_webgate_add_variables(ngx_conf_t *cf)
{
    static struct {
        ngx_str_t                   name;
        ngx_http_get_variable_pt    handler;
    } vars[] = {
        { ngx_string("webgate_real_ip"), ngx_http_webgate_real_ip_variable },
        { ngx_string("webgate_action"), ngx_http_webgate_action_variable },
        { ngx_string("webgate_status"), ngx_http_webgate_status_variable },
    };
    ngx_http_variable_t *var;
    ngx_uint_t           i;

    for (i = 0; i < sizeof(vars) / sizeof(vars[0]); i++) {
        var = ngx_http_add_variable(cf, &vars[i].name, NGX_HTTP_VAR_NOCACHEABLE);
        if (var == NULL) {
            return NGX_ERROR;
        }
        var->get_handler = vars[i].handler;
    }
    return NGX_OK;
}

/* ---- configuration ---- */

static char *
ngx_http_webgate_socket(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_webgate_loc_conf_t *wlcf = conf;
    ngx_str_t                   *value = cf->args->elts;
    ngx_url_t                    u;

    if (wlcf->peer != NGX_CONF_UNSET_PTR) {
        return "is duplicate";
    }

    ngx_memzero(&u, sizeof(ngx_url_t));
    u.url = value[1];
    if (u.url.len && u.url.data[0] == '/') {
        /* a bare path names the daemon's Unix socket */
        u.url.len = value[1].len + sizeof("unix:") - 1;
        u.url.data = ngx_pnalloc(cf->pool, u.url.len);
        if (u.url.data == NULL) {
            return NGX_CONF_ERROR;
        }
        ngx_memcpy(ngx_cpymem(u.url.data, "unix:", sizeof("unix:") - 1),
                   value[1].data, value[1].len);
    }
    u.no_resolve = 1;

    if (ngx_parse_url(cf->pool, &u) != NGX_OK || u.naddrs == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid webgate_socket \"%V\": %s", &value[1],
                           u.err ? u.err : "no address");
        return NGX_CONF_ERROR;
    }

    wlcf->peer = &u.addrs[0];
    wlcf->peer->name = value[1];
    return NGX_CONF_OK;
}

static char *
ngx_http_webgate_unreachable(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_webgate_loc_conf_t *wlcf = conf;
    ngx_str_t                   *value = cf->args->elts;

    if (wlcf->refuse_unreachable != NGX_CONF_UNSET) {
        return "is duplicate";
    }
    if (ngx_strcmp(value[1].data, "pass") == 0) {
        wlcf->refuse_unreachable = 0;
    } else if (ngx_strcmp(value[1].data, "refuse") == 0) {
        wlcf->refuse_unreachable = 1;
    } else {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid value \"%V\", it must be \"pass\" or "
                           "\"refuse\"", &value[1]);
        return NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}

static void *
ngx_http_webgate_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_webgate_loc_conf_t *conf;

    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_webgate_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }
    conf->enable = NGX_CONF_UNSET;
    conf->peer = NGX_CONF_UNSET_PTR;
    conf->timeout = NGX_CONF_UNSET_MSEC;
    conf->refuse_unreachable = NGX_CONF_UNSET;
    conf->locale = NGX_CONF_UNSET_PTR;
    conf->keepalive = NGX_CONF_UNSET;
    conf->batch = NGX_CONF_UNSET;
    return conf;
}

static char *
ngx_http_webgate_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_webgate_loc_conf_t *prev = parent;
    ngx_http_webgate_loc_conf_t *conf = child;

    ngx_conf_merge_value(conf->enable, prev->enable, 0);
    ngx_conf_merge_ptr_value(conf->peer, prev->peer, NULL);
    ngx_conf_merge_msec_value(conf->timeout, prev->timeout, 5000);
    ngx_conf_merge_value(conf->refuse_unreachable, prev->refuse_unreachable,
                         0);
    ngx_conf_merge_str_value(conf->cookie, prev->cookie, "gfsplashuid");
    ngx_conf_merge_str_value(conf->captcha_arg, prev->captcha_arg,
                             "captcha_value");
    ngx_conf_merge_ptr_value(conf->locale, prev->locale, NULL);
    ngx_conf_merge_value(conf->keepalive, prev->keepalive, 0);
    ngx_conf_merge_value(conf->batch, prev->batch, 1);

    if (conf->enable && conf->peer == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"webgate\" is on but no \"webgate_socket\" is set");
        return NGX_CONF_ERROR;
    }
    /* Only the daemon's keep-alive socket answers more than one question a connection. */
    if (conf->enable && conf->batch > 1 && conf->keepalive == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"webgate_batch\" above 1 needs \"webgate_keepalive\"");
        return NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}

static char *
ngx_http_webgate_batch_size(ngx_conf_t *cf, void *post, void *data)
{
    ngx_int_t *n = data;

    if (*n < 1 || *n > 1024) {
        return "must be from 1 to 1024";
    }
    return NGX_CONF_OK;
}

static void *
ngx_http_webgate_create_srv_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_webgate_srv_conf_t));
}

static ngx_int_t
ngx_http_webgate_init(ngx_conf_t *cf)
{
    ngx_uint_t                    s, i;
    ngx_http_handler_pt          *h;
    ngx_http_server_name_t       *sn, *copy;
    ngx_http_core_srv_conf_t    **cscfp;
    ngx_http_core_main_conf_t    *cmcf;
    ngx_http_webgate_srv_conf_t  *wscf;

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);
    h = ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_webgate_handler;

    /*
     * Each server's names, for the requests: nginx keeps them in the configuration's
     * temporary pool, gone once it is read. The names and compiled expressions they
     * point at live in the cycle's pool.
     */
    cscfp = cmcf->servers.elts;
    for (s = 0; s < cmcf->servers.nelts; s++) {
        wscf = cscfp[s]->ctx->srv_conf[ngx_http_webgate_module.ctx_index];
        sn = cscfp[s]->server_names.elts;
        if (ngx_array_init(&wscf->names, cf->pool, cscfp[s]->server_names.nelts + 1,
                           sizeof(ngx_http_server_name_t))
            != NGX_OK)
        {
            return NGX_ERROR;
        }
        for (i = 0; i < cscfp[s]->server_names.nelts; i++) {
            copy = ngx_array_push(&wscf->names);
            if (copy == NULL) {
                return NGX_ERROR;
            }
            *copy = sn[i];
        }
    }
    return NGX_OK;
}
