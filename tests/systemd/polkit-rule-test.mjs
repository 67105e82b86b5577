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

// What systemd's manager passes to polkit, as src/core/dbus-unit.c and dbus-manager.c build it:
// action org.freedesktop.systemd1.manage-units with the details "unit" (the unit's id, the full
// instance name for a template's instance) and "verb", plus the message polkit shows. The verb
// is the job type for StartUnit/StopUnit/RestartUnit/... ("reload-or-restart" for the
// reload-or forms), the job type named by EnqueueUnitJob, "stop" for FreezeUnit and "start" for
// ThawUnit (bus_unit_method_freezer_generic), "ref" for RefUnit, "set-property", "kill",
// "reset-failed" and "clean"; StartTransientUnit and the manager-wide calls ask with no details.
const messages = {
    start: "Authentication is required to start '$(unit)'.",
    stop: "Authentication is required to stop '$(unit)'.",
    restart: "Authentication is required to restart '$(unit)'.",
    freezer: "Authentication is required to freeze or thaw the processes of '$(unit)' unit.",
    "set-property": "Authentication is required to set properties on '$(unit)'.",
    kill: "Authentication is required to send a UNIX signal to the processes of '$(unit)'.",
    "reset-failed": "Authentication is required to reset the \"failed\" state of '$(unit)'.",
};
const sent = (unit, verb, message) => {
    const details = { unit, verb };
    if (message !== undefined) {
        details["polkit.message"] = message;
        details["polkit.gettext_domain"] = "systemd";
    }
    return details;
};
const startUnit = (unit) => sent(unit, "start", messages.start);
const stopUnit = (unit) => sent(unit, "stop", messages.stop);
const restartUnit = (unit) => sent(unit, "restart", messages.restart);
const reloadOrRestartUnit = (unit) => sent(unit, "reload-or-restart", messages.restart);
const freezeUnit = (unit) => sent(unit, "stop", messages.freezer);
const thawUnit = (unit) => sent(unit, "start", messages.freezer);
const refUnit = (unit) => sent(unit, "ref", undefined);
const setProperties = (unit) => sent(unit, "set-property", messages["set-property"]);
const killUnit = (unit) => sent(unit, "kill", messages.kill);
const resetFailed = (unit) => sent(unit, "reset-failed", messages["reset-failed"]);

const ask = (id, details, subject) =>
    rules[0]({ id, lookup: (key) => details[key] },
             Object.assign({ local: true, active: true, user: "alice" }, subject)) ?? null;
const manage = "org.freedesktop.systemd1.manage-units";
const helper = (instance) => `vorlix-ease@${instance}.service`;
const cases = [
    // [what, action id, details systemd sends, subject, expected]
    ...["slow", "restore", "freeze", "thaw", "renew"].map((action) =>
        [`start of the helper's ${action}`, manage, startUnit(helper(`${action}:ollama`)), {},
         "yes"]),
    ["start of the helper for a stem with - . _", manage, startUnit(helper("freeze:llama-server_2.x")),
     {}, "yes"],
    // The server's own unit: what the old grant allowed, all refused now.
    ["FreezeUnit of ollama", manage, freezeUnit("ollama.service"), {}, null],
    ["ThawUnit of ollama (verb start)", manage, thawUnit("ollama.service"), {}, null],
    ["StartUnit of ollama", manage, startUnit("ollama.service"), {}, null],
    ["SetUnitProperties of ollama", manage, setProperties("ollama.service"), {}, null],
    ["RefUnit of ollama", manage, refUnit("ollama.service"), {}, null],
    ["KillUnit of ollama", manage, killUnit("ollama.service"), {}, null],
    // Other verbs on the helper's own units.
    ["StopUnit of a helper unit", manage, stopUnit(helper("freeze:ollama")), {}, null],
    ["RestartUnit of a helper unit", manage, restartUnit(helper("thaw:ollama")), {}, null],
    ["ReloadOrRestartUnit of a helper unit", manage, reloadOrRestartUnit(helper("thaw:ollama")),
     {}, null],
    ["FreezeUnit of a helper unit", manage, freezeUnit(helper("thaw:ollama")), {}, null],
    // ThawUnit asks with the verb "start" too; on a oneshot helper unit, never frozen, it does
    // nothing, so the rule need not tell the two apart.
    ["ThawUnit of a helper unit (verb start, other message)", manage,
     thawUnit(helper("thaw:ollama")), {}, "yes"],
    ["SetUnitProperties of a helper unit", manage, setProperties(helper("slow:ollama")), {}, null],
    ["ResetFailedUnit of a helper unit", manage, resetFailed(helper("slow:ollama")), {}, null],
    ["RefUnit of a helper unit", manage, refUnit(helper("slow:ollama")), {}, null],
    // Look-alike and malformed units.
    ["the template itself", manage, startUnit("vorlix-ease@.service"), {}, null],
    ["an action the helper lacks", manage, startUnit(helper("stop:ollama")), {}, null],
    ["no action", manage, startUnit(helper("ollama")), {}, null],
    ["a stem starting with a dot", manage, startUnit(helper("freeze:.ollama")), {}, null],
    ["a stem starting with a dash", manage, startUnit(helper("freeze:-ollama")), {}, null],
    ["an escaped stem", manage, startUnit(helper("freeze:ollama\\x2fx")), {}, null],
    ["another unit type", manage, startUnit("vorlix-ease@freeze:ollama.socket"), {}, null],
    ["a suffix after the name", manage, startUnit(helper("freeze:ollama") + ".d"), {}, null],
    ["a new line in the name", manage, startUnit(helper("freeze:ollama") + "\nsshd.service"), {},
     null],
    ["another unit", manage, startUnit("sshd.service"), {}, null],
    ["a template of another name", manage, startUnit("vorlix-ease-x@freeze:ollama.service"), {},
     null],
    // The subject and the action.
    ["a remote user", manage, startUnit(helper("freeze:ollama")), { local: false }, null],
    ["an inactive session", manage, startUnit(helper("freeze:ollama")), { active: false }, null],
    ["StartTransientUnit (no details)", manage, {}, {}, null],
    ["another action", "org.freedesktop.systemd1.manage-unit-files",
     startUnit(helper("freeze:ollama")), {}, null],
];
for (const [what, id, details, subject, expected] of cases) {
    assert.equal(ask(id, details, subject), expected, what);
}
console.log(`polkit rule: ${cases.length} cases as expected`);
