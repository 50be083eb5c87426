// Runs DOS commands under DOSBox-X (the npm package "emulators", headless)
// for the tests of the DOS build.
//
//   node dosbox.js JOB.json OUTDIR
//
// JOB.json: {
//   "version": "7.10",                    DOS version at start (and at mount time)
//   "files": [{"path": "VORLK16.EXE", "source": "/host/path"}],
//                                         placed in the directory mounted as C:
//   "setup": ["imgmount a fl.img -t floppy"],   lines run before the commands
//   "commands": [{"line": "VORLK16.EXE APP A:", "stdin": "Y\r\n", "stderr": true}],
//   "read": ["fl.img"],                   files of that directory to copy to OUTDIR
//   "conf": ["[cpu]", "cycles=fixed 20000"],   further lines of the emulator's configuration
//   "timeout_ms": 60000
// }
// The emulator hands over only what programs write to handle 1; a command
// with "stderr" runs under TAGERR.EXE (which the job must supply), which
// puts the program's standard error into that stream between the bytes 02h
// and 03h. Nothing is redirected to files: DOSBox-X here fails at random on
// programs whose redirected output comes in pieces. OUTDIR receives the
// files and result.json: {"finished", "results": [{"stdout", "stderr",
// "status"}], "read": [names copied]}. The exit status is read with an
// errorlevel ladder.
"use strict";
const fs = require("fs");
const path = require("path");

require("emulators");
const emu = global.emulators;
emu.pathPrefix = path.join(__dirname, "node_modules", "emulators", "dist") + "/";

function errorlevelLadder(index) {
    // "if errorlevel N" is true for N and above, so test from the top.
    const lines = [];
    lines.push(`if errorlevel 255 goto s${index}_255`);
    for (let n = 254; n >= 0; n--) lines.push(`if errorlevel ${n} goto s${index}_${n}`);
    for (let n = 255; n >= 0; n--) lines.push(`:s${index}_${n}`, `echo @@STATUS ${n}`, `goto e${index}`);
    lines.push(`:e${index}`);
    return lines;
}

function batchFor(job) {
    const lines = ["@echo off"];
    job.commands.forEach((command, i) => {
        let line = command.stderr ? `TAGERR.EXE ${command.line}` : command.line;
        if (command.stdin !== undefined) line += ` < IN${i}.TXT`;
        lines.push(`echo @@BEGIN ${i}`, line);
        lines.push(...errorlevelLadder(i));
        lines.push(`echo @@END ${i}`);
    });
    lines.push("echo @@DONE");
    return lines.join("\r\n") + "\r\n";
}

function parseConsole(text, commands) {
    const count = commands.length;
    // The console stream starts with the emulator's banner; only what stands
    // between the markers belongs to the commands.
    const results = [];
    for (let i = 0; i < count; i++) {
        const begin = text.indexOf(`@@BEGIN ${i}\r\n`);
        const end = text.indexOf(`@@END ${i}\r\n`, begin);
        if (begin < 0 || end < 0) {
            results.push({ stdout: null, status: null });
            continue;
        }
        let body = text.slice(begin + `@@BEGIN ${i}\r\n`.length, end);
        const m = body.match(/@@STATUS (\d+)\r\n$/);
        const status = m ? Number(m[1]) : null;
        if (m) body = body.slice(0, body.length - m[0].length);
        // Standard error, tagged by TAGERR.EXE, comes out of the stream.
        let stderr = "";
        const stdout = body.replace(/\x02([^\x03]*)\x03/g, (all, text) => {
            stderr += text;
            return "";
        });
        results.push({ stdout, stderr: commands[i].stderr ? stderr : null, status });
    }
    return results;
}

async function main() {
    const job = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
    const conf = [
        "[dos]",
        `ver=${job.version || "7.10"}`,
        ...(job.conf || []),
        "[autoexec]",
        "mount c .",
        "c:",
        ...(job.setup || []),
        "RUNJOB.BAT",
        "",
    ].join("\n");
    const files = [{ dosboxConf: conf, jsdosConf: { version: "8" } }];
    for (const f of job.files || []) {
        // A Buffer would drag Node's whole pool along: copy into a fresh array.
        files.push({ path: f.path, contents: new Uint8Array(fs.readFileSync(f.source)) });
    }
    files.push({ path: "RUNJOB.BAT", contents: new Uint8Array(Buffer.from(batchFor(job), "latin1")) });
    job.commands.forEach((command, i) => {
        if (command.stdin !== undefined)
            files.push({ path: `IN${i}.TXT`, contents: new Uint8Array(Buffer.from(command.stdin, "latin1")) });
    });

    if (process.env.DOSBOX_TRACE) process.stderr.write("stage: start\n");
    const ci = await emu.dosboxXNode(files);
    if (process.env.DOSBOX_TRACE) process.stderr.write("stage: started\n");
    let consoleText = "";
    const done = new Promise((resolve) => {
        ci.events().onStdout((message) => {
            consoleText += message;
            if (process.env.DOSBOX_TRACE) process.stderr.write(`console: ${JSON.stringify(message.slice(-200))}\n`);
            if (consoleText.includes("@@DONE\r\n")) resolve(true);
        });
    });
    const timedOut = new Promise((resolve) => setTimeout(() => resolve(false), job.timeout_ms || 60000));
    const finished = await Promise.race([done, timedOut]);
    if (process.env.DOSBOX_TRACE) process.stderr.write(`stage: finished ${finished}\n`);

    const results = parseConsole(consoleText, job.commands);
    const outDir = process.argv[3];
    const read = [];
    for (const name of job.read || []) {
        try {
            fs.writeFileSync(path.join(outDir, name), await ci.fsReadFile(name));
            read.push(name);
        } catch (e) {}
    }
    if (process.env.DOSBOX_TRACE) process.stderr.write("stage: read back\n");
    const out = { finished, results, read };
    if (!finished) out.console = consoleText;
    fs.writeFileSync(path.join(outDir, "result.json"), JSON.stringify(out));
    await Promise.race([ci.exit(), new Promise((r) => setTimeout(r, 2000))]);
    process.exit(0);
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack || e) + "\n");
    process.exit(2);
});
