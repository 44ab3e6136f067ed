'use strict';
// The Windows build of the module, checked from its tables: no Node.js for
// Windows is to be had here, so nothing loads it. It must export what the Linux
// module exports, and take the Node-API functions, exactly those it calls, from
// whatever executable hosts it: through the delay-load table, bound by its hook.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {execFileSync} = require('node:child_process');

const addon = process.env.TAMSEL_ADDON;
const objdump = process.env.OBJDUMP;
const nm = process.env.NM;
const run = (tool, ...args) => execFileSync(tool, [...args, addon], {encoding: 'utf8'});

// The lines of objdump's report from the one starting with `from` to the next blank one.
function section(report, from) {
    const lines = report.split('\n');
    const start = lines.findIndex((line) => line.startsWith(from));
    assert.ok(start >= 0, `no "${from}" in the report`);
    const end = lines.findIndex((line, i) => i > start && line.trim() === '');
    return lines.slice(start + 1, end < 0 ? undefined : end);
}

// The names the .def lists after EXPORTS, without its comments.
function defNames() {
    const lines = fs.readFileSync(process.env.TAMSEL_NODE_API_DEF, 'utf8').split('\n')
        .map((line) => line.replace(/;.*/, '').trim()).filter((line) => line !== '');
    return lines.slice(lines.indexOf('EXPORTS') + 1).sort();
}

// Symbol name to [address, type] from nm.
function symbols() {
    const table = new Map();
    for (const line of run(nm).split('\n')) {
        const match = /^([0-9a-f]+) (\w) (\S+)$/.exec(line);
        if (match) table.set(match[3], [BigInt(`0x${match[1]}`), match[2]]);
    }
    return table;
}

test('TheModuleExportsOnlyItsRegistration', () => {
    const names = section(run(objdump, '-p'), '[Ordinal/Name Pointer] Table')
        .map((line) => line.replace(/^\s*\[\s*\d+\]\s*/, ''));
    assert.deepEqual(names, ['_register_Tamsel_']);
});

test('ItLoadsWithTheSystemsLibrariesAlone', () => {
    const report = run(objdump, '-p');
    const libraries = [...report.matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1].toLowerCase());
    assert.ok(libraries.includes('kernel32.dll'), libraries.join(' '));
    // Neither the host (bound later, whatever its name) nor a MinGW runtime library.
    for (const library of libraries) {
        assert.doesNotMatch(library, /^(node\.exe|libstdc\+\+|libgcc|libwinpthread)/, library);
    }
    assert.doesNotMatch(section(report, 'The Import Tables').join('\n'), /napi_/);
});

test('NodeApiComesThroughTheDelayLoadTableOfNodeExe', () => {
    const table = symbols();
    const imported = [...table.keys()].filter((name) => name.startsWith('__imp_napi_'))
        .map((name) => name.slice('__imp_'.length)).sort();
    assert.deepEqual(imported, defNames(), 'the functions called are those the .def lists');

    const descriptor = [...table.keys()].find((name) => name.startsWith('__DELAY_IMPORT_DESCRIPTOR_'));
    assert.ok(descriptor, 'no delay-load descriptor');
    const library = descriptor.slice('__DELAY_IMPORT_DESCRIPTOR_'.length);
    const [iat] = table.get(`__IAT_${library}`);
    for (const name of imported) {
        const [slot] = table.get(`__imp_${name}`);
        assert.ok(slot >= iat && slot < iat + BigInt(8 * imported.length), `${name} is no delay-load slot`);
    }
    // The module name the descriptor carries, as the bytes of the image hold it.
    const [name] = table.get(`__${library}_iname`);
    const dump = execFileSync(objdump, ['-s', `--start-address=0x${name.toString(16)}`,
        `--stop-address=0x${(name + 9n).toString(16)}`, addon], {encoding: 'utf8'});
    const bytes = [...dump.matchAll(/^\s*[0-9a-f]+ ((?:[0-9a-f]+ ?)+)/gm)]
        .map((m) => m[1].replace(/ /g, '')).join('');
    assert.equal(Buffer.from(bytes, 'hex').toString('latin1'), 'node.exe\0');

    // The helper asks the module's own hook, which binds the imports to the host.
    const [, hookType] = table.get('__pfnDliNotifyHook2');
    assert.equal(hookType, 'D', 'the hook is initialised data of the module, not the library\'s empty one');
});

test('TheModuleNamesNoPathOfTheBuildMachine', () => {
    // The trace lines' file names and the debug information carry the source tree's place only.
    const sourceTree = require('node:path').resolve(__dirname, '..', '..');
    const module = fs.readFileSync(addon);
    assert.equal(module.indexOf(Buffer.from(sourceTree + '/')), -1);
    assert.notEqual(module.indexOf(Buffer.from('addon/src/nodeWorkC.cpp')), -1);
});
