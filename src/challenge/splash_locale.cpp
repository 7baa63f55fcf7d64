#include "challenge/splash_locale.h"

#include "base/strings.h"

namespace webgate::challenge {

namespace {

bool isLowerAscii(char c) {
  return c >= 'a' && c <= 'z';
}

}  // namespace

const std::map<std::string_view, localeFragment>& splashFragments() {
  static const std::map<std::string_view, localeFragment> fragments{
      {"en", {"One moment, please...", "Please wait while your request is being verified..."}},
      {"ar", {"لحظة واحدة من فضلك…", "يُرجى الانتظار بينما يتم التحقُّق من طلبك…"}},
      {"da", {"Et øjeblik…", "Vent, mens din anmodning bekræftes…"}},
      {"de", {"Einen Moment bitte …", "Bitte warten Sie, während Ihre Anfrage geprüft wird …"}},
      {"el", {"Περιμένε μια στιγμή…", "Περιμένετε μέχρι να επαληθευτεί το αίτημά σας…"}},
      {"es", {"Un momento…", "Espere mientras se verifica su solicitud…"}},
      {"fa", {"یک لحظه، لطفاً…", "لطفاً صبر کنید درخواستتان تأیید شود…"}},
      {"fr",
       {"Un instant, s'il vous plaît…",
        "Votre demande est en cours de vérification, veuillez patienter…"}},
      {"he", {"רק רגע, בבקשה…", "נא להמתין בזמן שאנחנו מאמתים את הבקשה…"}},
      {"hu", {"Kis türelmet…", "Kérjük, várjon, amíg a kérésének ellenőrzése folyik…"}},
      {"id", {"Mohon tunggu sebentar…", "Mohon tunggu saat kami memverifikasi permintaan Anda…"}},
      {"it", {"Un momento, per favore…", "Attendi che la tua richiesta venga verificata…"}},
      {"ms", {"Tunggu sekejap, sila…", "Sila tunggu sambil permintaan anda disahkan…"}},
      {"nl", {"Even geduld…", "Wacht terwijl de aanvraag wordt gecontroleerd…"}},
      {"no", {"Et øyeblikk …", "Vent mens forespørselen din blir verifisert …"}},
      {"pl", {"Proszę czekać…", "Proszę czekać na weryfikację żądania…"}},
      {"pt", {"Um momento, por favor…", "Aguarde enquanto sua solicitação está sendo verificada…"}},
      {"br", {"Um momento, por favor…", "Aguarde enquanto sua solicitação está sendo verificada…"}},
      {"ro",
       {"Un moment, vă rog…", "Vă rugăm să așteptați până când cererea dvs. este verificată…"}},
      {"ru", {"Секундочку…", "Пожалуйста, подождите, пока ваш запрос будет проверен…"}},
      {"sv", {"Ett ögonblick bara…", "Vänligen vänta medan din förfrågan verifieras…"}},
      {"tr", {"Bir dakika lütfen…", "Lütfen isteğiniz doğrulanırken bekleyin…"}},
      {"ua", {"Хвилинку…", "Зачекайте, будь-ласка, поки ваш запит буде перевірено…"}},
      {"zh", {"请稍候…", "正在验证您的请求，请稍候…"}},
      {"cn", {"请稍候…", "正在验证您的请求，请稍候…"}},
      {"ja", {"少々お待ちください…", "リクエストが確認されるまでお待ちください…"}},
  };
  return fragments;
}

std::string getLocaleFromHeader(std::string_view value) {
  for (const std::string_view piece : base::split(value, ',')) {
    for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
      if (!isLowerAscii(piece[i]) || !isLowerAscii(piece[i + 1]))
        continue;
      const std::string_view code = piece.substr(i, 2);
      if (splashFragments().contains(code))
        return std::string(code);
      break;  // only the piece's first pair counts
    }
  }
  return "en";
}

}  // namespace webgate::challenge
