<main>
  <h1>{{.Domain}}</h1>
  <p>{{.NoticeMsg}}</p>
  <p id="captcha-label">{{if .Pow}}{{.PowWorkingMsg}}{{else}}{{.ConfirmMsg}}{{end}}</p>
  <form id="captcha-form" method="GET" action="{{.CheckPath}}" aria-labelledby="captcha-label">
    <input type="hidden" id="captcha-value" name="{{.CheckArg}}">
    <div class="captcha">
{{- if .Pow}}
      <div id="captcha-widget" class="pow" data-challenge="{{.PowChallenge}}"
           data-bits="{{.PowDifficulty}}" role="progressbar" aria-labelledby="captcha-label"></div>
{{- else if .HCaptcha}}
      <div id="captcha-widget" class="h-captcha" data-sitekey="{{.SiteKey}}"
           data-callback="captchaSolved" data-response-field="h-captcha-response"
           {{- if .Invisible}} data-size="invisible"{{end}}></div>
{{- else if .Turnstile}}
      <div id="captcha-widget" class="cf-turnstile" data-sitekey="{{.SiteKey}}"
           data-callback="captchaSolved" data-response-field="cf-turnstile-response"
           {{- if .Invisible}} data-appearance="interaction-only"{{end}}></div>
{{- else}}
      <div id="captcha-widget" class="g-recaptcha" data-sitekey="{{.SiteKey}}"
           data-callback="captchaSolved" data-response-field="g-recaptcha-response"
           {{- if .Invisible}} data-size="invisible" data-badge="inline"{{end}}></div>
{{- end}}
    </div>
    <noscript><p>{{.NoScriptMsg}}</p></noscript>
  </form>
  <p id="captcha-status" class="status" role="status" aria-live="polite" hidden>{{.UnblockedMsg}}</p>
{{- if .Pow}}
  <p id="captcha-failed" class="failed" role="alert" hidden>{{.PowFailedMsg}}</p>
{{- end}}
  <footer><strong>{{.Domain}}</strong> {{.ProtectedByMsg}}</footer>
</main>
<script>
  var captchaProvider = "{{.Provider}}";
  var captchaInvisible = {{if .Invisible}}true{{else}}false{{end}};

  // The widget library of the outside service, once it has loaded.
  function captchaApi() {
    if (captchaProvider === "hcaptcha") return window.hcaptcha;
    if (captchaProvider === "turnstile") return window.turnstile;
    if (captchaProvider === "recaptcha") return window.grecaptcha;
    return null;
  }

  // The invisible widget shows nothing to click: it is run as soon as the library is ready.
  // (Turnstile's interaction-only widget runs by itself.)
  function captchaReady() {
    var api = captchaApi();
    if (captchaInvisible && captchaProvider !== "turnstile" && api && api.execute) api.execute();
  }

  // Sends the answer to the check path; once it is accepted the page is loaded again.
  function captchaSolved(token) {
    var form = document.getElementById("captcha-form");
    var field = document.getElementById("captcha-value");
    if (!token) {
      // The widget also leaves its answer in a field of its own.
      var name = document.getElementById("captcha-widget").getAttribute("data-response-field");
      var own = name && form.elements[name];
      token = own ? own.value : "";
    }
    field.value = token;
    if (!window.fetch) {
      form.submit();
      return;
    }
    var url = form.action + (form.action.indexOf("?") < 0 ? "?" : "&") +
        encodeURIComponent(field.name) + "=" + encodeURIComponent(token);
    fetch(url, { credentials: "same-origin", cache: "no-store" }).then(function (reply) {
      if (!reply.ok) {
        captchaRefused();
        return;
      }
      powForgetTries();
      document.getElementById("captcha-status").hidden = false;
      setTimeout(function () { window.location.reload(); }, captchaProvider === "pow" ? 300 : 1500);
    }, function () {
      form.submit();
    });
  }

  function captchaRefused() {
    if (captchaProvider === "pow") {
      powRetry();
      return;
    }
    var api = captchaApi();
    if (api && api.reset) api.reset();
  }

  // ---- the proof of work ----
  // The challenge expires, or the address changed on the way: a fresh page brings a new one,
  // twice at most before the page says that it could not finish.
  var powTriesKey = "webgate-pow-tries";

  function powRetry() {
    var tries = 2;
    try {
      tries = Number(window.sessionStorage.getItem(powTriesKey) || 0);
      window.sessionStorage.setItem(powTriesKey, String(tries + 1));
    } catch (e) {}
    if (tries < 2) {
      window.location.reload();
      return;
    }
    powForgetTries();
    document.getElementById("captcha-failed").hidden = false;
  }

  function powForgetTries() {
    try {
      window.sessionStorage.removeItem(powTriesKey);
    } catch (e) {}
  }

  // Builds the search, self-contained so that it can run in a worker made from its text.
  // search(job, found) tries the nonces job.start, job.start + job.step, ... and calls
  // found(nonce) with the first that makes the SHA-256 of job.prefix + nonce start with
  // job.bits zero bits. The hashing is the page's own: WebCrypto's digest costs some thirty
  // times more processor time per hash in Chromium (a promise and a trip to another thread
  // each), and every bit of difficulty a browser can afford doubles what a robot pays. Where
  // WebCrypto is there (pages served over HTTPS), it checks the answer before it is sent and
  // takes over the search should the two ever disagree.
  function powSearcher() {
    var K = new Int32Array(64), H = new Int32Array(8), w = new Int32Array(64);
    (function () {
      var primes = [], n = 2;
      while (primes.length < 64) {
        var prime = true;
        for (var i = 0; i < primes.length && primes[i] * primes[i] <= n; i++) {
          if (n % primes[i] === 0) prime = false;
        }
        if (prime) primes.push(n);
        n++;
      }
      var frac = function (x) { return ((x - Math.floor(x)) * 4294967296) | 0; };
      for (var j = 0; j < 64; j++) {
        K[j] = frac(Math.cbrt(primes[j]));
        if (j < 8) H[j] = frac(Math.sqrt(primes[j]));
      }
    })();

    // One SHA-256 compression of the 16 words m[at..at+15] into the state h.
    function compress(h, m, at) {
      var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
      for (var t = 0; t < 64; t++) {
        if (t < 16) {
          w[t] = m[at + t];
        } else {
          var x = w[t - 15], y = w[t - 2];
          w[t] = ((((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3)) + w[t - 16] +
              (((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10)) + w[t - 7]) | 0;
        }
        var s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var t1 = (k + s1 + ((e & f) ^ (~e & g)) + K[t] + w[t]) | 0;
        var s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        var t2 = (s0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
      h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + k) | 0;
    }

    // hasher(prefix)(nonce): the SHA-256 of prefix + nonce as eight words. The prefix's whole
    // blocks are compressed once; each nonce costs the one or two blocks after them.
    function hasher(prefix) {
      var bytes = new TextEncoder().encode(prefix), whole = bytes.length >> 6;
      var mid = H.slice(), m = new Int32Array(32), state = new Int32Array(8);
      var tail = new Uint8Array(128);
      for (var b = 0; b < whole; b++) {
        for (var i = 0; i < 16; i++) {
          var at = b * 64 + 4 * i;
          m[i] = bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        }
        compress(mid, m, 0);
      }
      var rest = bytes.subarray(whole * 64);
      tail.set(rest);
      return function (nonce) {
        var digits = String(nonce), length = rest.length + digits.length;
        for (var i = 0; i < digits.length; i++) tail[rest.length + i] = digits.charCodeAt(i);
        var end = length + 9 > 64 ? 128 : 64;
        tail[length] = 0x80;
        tail.fill(0, length + 1, end - 4);
        var bitLength = (whole * 64 + length) * 8;
        tail[end - 4] = bitLength >>> 24; tail[end - 3] = bitLength >>> 16;
        tail[end - 2] = bitLength >>> 8; tail[end - 1] = bitLength;
        for (var j = 0; j < end >> 2; j++) {
          m[j] = tail[4 * j] << 24 | tail[4 * j + 1] << 16 | tail[4 * j + 2] << 8 | tail[4 * j + 3];
        }
        state.set(mid);
        compress(state, m, 0);
        if (end === 128) compress(state, m, 16);
        return state;
      };
    }

    // Whether the digest (eight words, or 32 bytes from WebCrypto) starts with `bits` zeros.
    function enough(digest, bits) {
      var size = digest.BYTES_PER_ELEMENT * 8, i = 0;
      for (; bits >= size; bits -= size, i++) {
        if (digest[i] !== 0) return false;
      }
      return bits === 0 || (digest[i] >>> (size - bits)) === 0;
    }

    function search(job, found) {
      var hash = hasher(job.prefix), subtle = self.crypto && self.crypto.subtle;
      var encoder = new TextEncoder(), nonce = job.start;
      function round() {
        for (var i = 0; i < 20000; i++, nonce += job.step) {
          if (enough(hash(nonce), job.bits)) return confirm(nonce);
        }
        setTimeout(round, 0);
      }
      function confirm(candidate) {
        nonce += job.step;
        if (!subtle) return found(candidate);
        subtle.digest("SHA-256", encoder.encode(job.prefix + candidate)).then(function (d) {
          if (enough(new Uint8Array(d), job.bits)) found(candidate);
          else subtleRound();
        }, function () { found(candidate); });
      }
      function subtleRound() {
        var tries = [];
        for (var i = 0; i < 64; i++, nonce += job.step) tries.push(nonce);
        Promise.all(tries.map(function (n) {
          return subtle.digest("SHA-256", encoder.encode(job.prefix + n));
        })).then(function (digests) {
          for (var j = 0; j < digests.length; j++) {
            if (enough(new Uint8Array(digests[j]), job.bits)) return found(tries[j]);
          }
          subtleRound();
        });
      }
      round();
    }
    search.hash = function (prefix, nonce) {
      var words = hasher(prefix)(nonce), out = new Uint8Array(32);
      for (var i = 0; i < 32; i++) out[i] = words[i >> 2] >>> (24 - (i & 3) * 8);
      return out;
    };
    return search;
  }

  // Several workers share the nonces; where workers cannot be made or fail to start (a
  // content security policy of the site), the page searches itself, between its other work.
  function powStart() {
    var widget = document.getElementById("captcha-widget");
    var challenge = widget.getAttribute("data-challenge");
    var bits = Number(widget.getAttribute("data-bits"));
    var count = Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 4));
    var workers = [];
    var done = false;
    var inPage = false;
    function found(nonce) {
      if (done) return;
      done = true;
      workers.forEach(function (w) { w.terminate(); });
      captchaSolved(challenge + "." + nonce);
    }
    function searchInPage() {
      if (done || inPage) return;
      inPage = true;
      workers.forEach(function (w) { w.terminate(); });
      workers = [];
      powSearcher()({ prefix: challenge + ".", bits: bits, start: 0, step: 1 }, found);
    }
    try {
      var source = "var search = (" + powSearcher.toString() + ")();\n" +
          "onmessage = function (e) { search(e.data, function (n) { postMessage(n); }); };";
      var url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      for (var i = 0; i < count; i++) {
        var worker = new Worker(url);
        worker.onmessage = function (e) { found(e.data); };
        worker.onerror = searchInPage;
        worker.postMessage({ prefix: challenge + ".", bits: bits, start: i, step: count });
        workers.push(worker);
      }
    } catch (e) {
      searchInPage();
    }
  }

  if (captchaProvider === "pow") powStart();
</script>
