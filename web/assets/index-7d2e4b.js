// Stand-in web client: enough of the workspace to exercise the bridge.
const qova = window.__QOVA__;
const $ = (id) => document.getElementById(id);

function show(id, text) { $(id).textContent = text; }

// A qova: link handed to the running app. A sign-in token is a secret: the
// page says that one arrived, never what it is.
function showLink(text) {
  $("links-none").hidden = true;
  const li = document.createElement("li");
  li.textContent = text;
  $("links").appendChild(li);
}

async function start() {
  show("route", location.pathname);
  if (!qova) { show("status", "No bridge on this page."); return; }
  try {
    // Listening first: "Connected" means a link handed over from now on shows.
    await qova.listen("open-app", (route) => showLink("Opened " + route));
    await qova.listen("magic-link-token", () => showLink("A sign-in link arrived."));
    const [platform, greeting] = await Promise.all([
      qova.invoke("get_platform"),
      qova.invoke("greet", { name: "Qova" }),
    ]);
    show("platform", platform);
    show("greeting", greeting);
    show("status", "Connected to the desktop app.");
  } catch (e) {
    show("status", "Bridge error: " + e);
  }
  for (const name of ["external-link-failed", "tray://action", "power://will-sleep", "history-nav"]) {
    await qova.listen(name, (payload) => {
      const li = document.createElement("li");
      li.textContent = name + " " + JSON.stringify(payload ?? null);
      $("events").appendChild(li);
    });
  }
}

start();
