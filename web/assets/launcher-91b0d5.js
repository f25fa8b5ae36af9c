const qova = window.__QOVA__;
document.getElementById("prompt").addEventListener("submit", (e) => {
  e.preventDefault();
  const prompt = document.getElementById("text").value;
  if (qova) qova.invoke("launcher_submit", { prompt }).catch(() => {});
});
