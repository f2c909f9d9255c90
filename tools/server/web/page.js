// The page `serve` answers at /: drop or pick an audio file, see the verdict and the ranked
// references. It talks to the JSON endpoints only. With #auto=URL it fetches that file and
// identifies it at once, with #auto=URL&auto=URL2 one after the other (what the browser test
// drives). The page shows the answer to the last request only: each request clears the last one's.
"use strict";
const $ = (id) => document.getElementById(id);

async function size() {
  try {
    const h = await (await fetch("/v1/health")).json();
    $("size").textContent = "catalogue: " + h.references + " references, " + h.peaks + " peaks";
  } catch (e) { $("size").textContent = "catalogue: unavailable"; }
}

function show(r) {
  const v = $("verdict");
  v.className = r.verdict === "identified" ? "identified" : "nomatch";
  v.textContent = r.verdict === "identified"
    ? "Identified: " + r.matches[0].reference + ", " + (-r.matches[0].offset_seconds).toFixed(2) + " s in"
    : "No match";
  $("detail").textContent = "confidence " + r.confidence.toFixed(2) + "; " + r.frames + " frames, " + r.peaks +
    " peaks; matched in " + (r.match_seconds * 1000).toFixed(1) + " ms against " + r.references + " references";
  const body = $("ranking").querySelector("tbody");
  body.replaceChildren();
  for (const m of r.matches) {
    const tr = document.createElement("tr");
    for (const [text, num] of [[m.rank, true], [m.reference, false], [(-m.offset_seconds).toFixed(2), true],
                               [m.offset_frames, true], [m.votes, true], [m.total_votes, true]]) {
      const td = document.createElement("td");
      td.textContent = String(text);
      if (num) td.className = "n";
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  $("ranking").hidden = r.matches.length === 0;
}

function clear() {
  $("error").textContent = "";
  $("verdict").textContent = "";
  $("verdict").className = "";
  $("detail").textContent = "";
  $("ranking").querySelector("tbody").replaceChildren();
  $("ranking").hidden = true;
}

async function identify(blob) {
  clear();
  $("verdict").textContent = "identifying…";
  try {
    const res = await fetch("/v1/identify?top=5", { method: "POST", body: blob,
                                                     headers: { "Content-Type": "application/octet-stream" } });
    const r = await res.json();
    if (!res.ok) throw new Error(r.error || res.statusText);
    show(r);
    document.body.dataset.state = "done";
  } catch (e) {
    clear();
    $("error").textContent = "Could not identify: " + e.message;
    document.body.dataset.state = "error";
  }
}

const drop = $("drop");
drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (e) => {
  e.preventDefault();
  drop.classList.remove("over");
  if (e.dataTransfer.files.length) identify(e.dataTransfer.files[0]);
});
$("file").addEventListener("change", (e) => { if (e.target.files.length) identify(e.target.files[0]); });

size();
(async () => {
  for (const url of new URLSearchParams(location.hash.slice(1)).getAll("auto"))
    await identify(await (await fetch(url)).blob());
})();
