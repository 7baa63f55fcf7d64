<main>
  <h1>{{.Domain}}</h1>
  <p>{{.NoticeMsg}}</p>
  <p id="captcha-label">{{.ConfirmMsg}}</p>
  <form id="captcha-form" method="GET" action="{{.CheckPath}}" aria-labelledby="captcha-label">
    <input type="hidden" id="captcha-value" name="{{.CheckArg}}">
    <div class="captcha">
      <div id="captcha-widget" class="g-recaptcha" data-sitekey="{{.SiteKey}}"
           data-callback="captchaSolved"{{if .Invisible}} data-size="invisible" data-badge="inline"{{end}}></div>
    </div>
    <noscript><p>JavaScript is required to continue.</p></noscript>
  </form>
  <p id="captcha-status" class="status" role="status" aria-live="polite" hidden>{{.UnblockedMsg}}</p>
  <footer><strong>{{.Domain}}</strong> {{.ProtectedByMsg}}</footer>
</main>
<script>
  var captchaInvisible = {{if .Invisible}}true{{else}}false{{end}};

  // The invisible widget shows nothing to click: it is run as soon as the library is ready.
  function captchaReady() {
    if (captchaInvisible && window.grecaptcha) grecaptcha.execute();
  }

  // Sends the answer to the check path; once it is accepted the page is loaded again.
  function captchaSolved(token) {
    var form = document.getElementById("captcha-form");
    var field = document.getElementById("captcha-value");
    field.value = token;
    if (!window.fetch) {
      form.submit();
      return;
    }
    var url = form.action + (form.action.indexOf("?") < 0 ? "?" : "&") +
        encodeURIComponent(field.name) + "=" + encodeURIComponent(token);
    fetch(url, { credentials: "same-origin", cache: "no-store" }).then(function (reply) {
      if (!reply.ok) {
        if (window.grecaptcha) grecaptcha.reset();
        return;
      }
      document.getElementById("captcha-status").hidden = false;
      setTimeout(function () { window.location.reload(); }, 1500);
    }, function () {
      form.submit();
    });
  }
</script>
