// The package's polkit rule, run the way polkitd runs rules: the file is evaluated with a
// `polkit` object whose addRule collects the function, which is then asked about actions.
// Strict ECMAScript 5 parsing would fail on let/const/arrow functions polkit's engine lacks.
import fs from "node:fs";
import vm from "node:vm";
import assert from "node:assert/strict";

const file = process.argv[2];
const source = fs.readFileSync(file, "utf8");
for (const modern of [/\blet\s/, /\bconst\s/, /=>/, /`/]) {
    assert.ok(!modern.test(source), `${file} uses ${modern}, which polkit's ES5 engine lacks`);
}
const rules = [];
const Result = { YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null };
vm.runInNewContext(source, { polkit: { Result, addRule: (f) => rules.push(f), log: () => {} } },
    { filename: file });
assert.equal(rules.length, 1, "one rule");

const ask = (id, details, subject) =>
    rules[0]({ id, lookup: (key) => details[key] },
             Object.assign({ local: true, active: true, user: "alice" }, subject)) ?? null;
const manage = "org.freedesktop.systemd1.manage-units";
const cases = [
    // [what, action id, unit, verb, subject, expected]
    ["freeze ollama", manage, "ollama.service", "freeze", {}, "yes"],
    ["thaw ollama", manage, "ollama.service", "thaw", {}, "yes"],
    ["weights of llama-server", manage, "llama-server.service", "set-property", {}, "yes"],
    ["stop ollama", manage, "ollama.service", "stop", {}, null],
    ["restart ollama", manage, "ollama.service", "restart", {}, null],
    ["start ollama", manage, "ollama.service", "start", {}, null],
    ["freeze another unit", manage, "sshd.service", "freeze", {}, null],
    ["a look-alike name", manage, "ollama.service.d", "freeze", {}, null],
    ["a remote user", manage, "ollama.service", "freeze", { local: false }, null],
    ["an inactive session", manage, "ollama.service", "freeze", { active: false }, null],
    ["another action", "org.freedesktop.systemd1.manage-unit-files", "ollama.service", "freeze",
     {}, null],
];
for (const [what, id, unit, verb, subject, expected] of cases) {
    assert.equal(ask(id, { unit, verb }, subject), expected, what);
}
console.log(`polkit rule: ${cases.length} cases as expected`);
