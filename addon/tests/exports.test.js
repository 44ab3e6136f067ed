'use strict';
// The module and its plain exports, in a real Node process.

const test = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const {addonPath, objectNamespace, Peer} = require('./support');

const errLine = (call) => (line) => line.startsWith('[Err] ') && line.includes('nodeWorkC.cpp:') &&
    line.endsWith(`: ${call}`);

test('TheModuleExportsOnlyItsRegistrationAndTakesNodeApiFromItsHost', () => {
    const defined = execFileSync('nm', ['-D', '--defined-only', addonPath], {encoding: 'utf8'});
    assert.match(defined, /^[0-9a-f]+ D _register_Tamsel_$/m);
    assert.equal(defined.trim().split('\n').length, 1, defined);
    const undefinedSymbols = execFileSync('nm', ['-D', '--undefined-only', addonPath], {encoding: 'utf8'});
    assert.match(undefinedSymbols, / U napi_module_register$/m);
    const dynamic = execFileSync('readelf', ['-d', addonPath], {encoding: 'utf8'});
    assert.doesNotMatch(dynamic, /NEEDED.*(node|uv|v8)/);
});

test('TheSixExportsAreFixedHiddenPropertiesInTheirOrder', async (t) => {
    const peer = new Peer(t, objectNamespace(t));
    const seen = await peer.run((tamsel) => {
        const names = Object.getOwnPropertyNames(tamsel);
        const attributes = names.map((name) => {
            const {writable, enumerable, configurable, value} = Object.getOwnPropertyDescriptor(tamsel, name);
            const before = tamsel[name];
            const assigned = Reflect.set(tamsel, name, null);
            const deleted = Reflect.deleteProperty(tamsel, name);
            return {name, writable, enumerable, configurable, type: typeof value,
                kept: tamsel[name] === before && !assigned, deleted};
        });
        return {names, keys: Object.keys(tamsel), attributes};
    });
    assert.deepEqual(seen.names, ['getString', 'SemMemoryCallback', 'CreateJsObject', 'CreateFunction',
        'CreatSemMemory', 'waitReadShmMemoryData']);
    assert.deepEqual(seen.keys, []);
    for (const a of seen.attributes) {
        assert.deepEqual(a, {name: a.name, writable: false, enumerable: false, configurable: false,
            type: 'function', kept: true, deleted: false});
    }
    const {status, stderr} = await peer.end();
    assert.equal(status.code, 0);
    const init = stderr.findIndex((l) => /nodeWorkC\.cpp:\d+: napi init $/.test(l));
    const success = stderr.findIndex((l) => /nodeWorkC\.cpp:\d+: napi init success! $/.test(l));
    assert.ok(init >= 0 && success > init, stderr.join('\n'));
});

test('PlainExportsGiveTheirFixedValues', async (t) => {
    const peer = new Peer(t, objectNamespace(t));
    const seen = await peer.run((tamsel) => {
        const objects = [tamsel.CreateJsObject(), tamsel.CreateJsObject(5), tamsel.CreateJsObject('x', 1)];
        const f = tamsel.CreateFunction();
        const g = tamsel.CreateFunction();
        return {
            string: tamsel.getString(),
            objectsEmpty: objects.map((o) => typeof o === 'object' && Object.keys(o).length === 0),
            objectsDistinct: new Set(objects).size,
            names: [f.name, g.name],
            distinctFunctions: f !== g,
            calls: [f(), f.call({a: 1}, 1, 2), Reflect.apply(g, undefined, ['x'])],
        };
    });
    assert.equal(seen.string, 'this is getString function return');
    assert.equal(seen.string.length, 33);
    assert.deepEqual(seen.objectsEmpty, [true, true, true]);
    assert.equal(seen.objectsDistinct, 3);
    assert.deepEqual(seen.names, ['CVFunction', 'CVFunction']);
    assert.equal(seen.distinctFunctions, true);
    assert.deepEqual(seen.calls, Array(3).fill('The a CallbackFunction'));
});

test('SemMemoryCallbackReturnsWhatTheCallbackReturnsAndShowsAtMost99Bytes', async (t) => {
    const cases = [
        {name: 'identity', result: 'hello semMemoryCallback', shown: 'hello semMemoryCallback'},
        {name: 'long', result: 'abcdefghij'.repeat(15), shown: 'abcdefghij'.repeat(15).slice(0, 99)},
    ];
    // Each case in a process of its own: its output lines are its alone, so a case cannot pass on
    // the lines of another.
    for (const c of cases) {
        const peer = new Peer(t, objectNamespace(t));
        const seen = await peer.run((tamsel, _objects, result) => {
            const calls = [];
            const value = tamsel.SemMemoryCallback(function(...args) {
                calls.push({self: this === undefined, args});
                return result === 'hello semMemoryCallback' ? args[0] : result;
            });
            return {value, calls};
        }, c.result);
        assert.equal(seen.value, c.result, c.name);
        assert.deepEqual(seen.calls, [{self: true, args: ['hello semMemoryCallback']}], c.name);
        const {stdout} = await peer.end();
        assert.deepEqual(stdout.filter((l) => l.startsWith('SemMemoryCallback---') || l.startsWith('--------buf = ')),
            ['SemMemoryCallback---------1', 'SemMemoryCallback---------2', 'SemMemoryCallback---------3',
                'SemMemoryCallback---------4', `--------buf = ${c.shown}`], c.name);
    }
});

test('FailuresJavaScriptCausesThrowAfterTheirErrLineAndTheProcessLivesOn', async (t) => {
    const lengthQuery = 'napi_get_value_string_utf8(env, args[0], nullptr, realSize, &realSize)';
    const cases = [
        {name: 'callback not a function', call: 'napi_call_function(JSenv, undefined, jsCallback, 1, argv, &result)',
            run: (tamsel) => tamsel.SemMemoryCallback(5)},
        {name: 'callback missing', call: 'napi_call_function(JSenv, undefined, jsCallback, 1, argv, &result)',
            run: (tamsel) => tamsel.SemMemoryCallback()},
        {name: 'callback throws', call: 'napi_call_function(JSenv, undefined, jsCallback, 1, argv, &result)',
            run: (tamsel) => tamsel.SemMemoryCallback(() => {
                throw new RangeError('thrown by the callback');
            }), thrown: 'RangeError: thrown by the callback'},
        {name: 'callback returns a number', call: 'napi_get_value_string_utf8(env, result, buf, 100, &realSize)',
            run: (tamsel) => tamsel.SemMemoryCallback(() => 42)},
        {name: 'startSemServer without argument', call: lengthQuery,
            run: (tamsel) => tamsel.CreatSemMemory().startSemServer()},
        {name: 'startSemClient with a number', call: lengthQuery,
            run: (tamsel) => tamsel.CreatSemMemory().startSemClient(42)},
        {name: 'WriteSemMemoryString with an object', call: lengthQuery,
            run: (tamsel) => tamsel.CreatSemMemory().WriteSemMemoryString({})},
    ];
    const peer = new Peer(t, objectNamespace(t));
    for (const c of cases) {
        const thrown = await peer.run(`(tamsel) => {
            try { (${c.run})(tamsel); return 'nothing thrown'; } catch (e) { return String(e); }
        }`);
        if (c.thrown) assert.equal(thrown, c.thrown, c.name);
        else assert.match(thrown, /^TypeError: Tamsel: .*: .+/, c.name);
    }
    assert.equal(await peer.run((tamsel) => tamsel.getString()), 'this is getString function return');
    const {status, stderr} = await peer.end();
    assert.equal(status.code, 0);
    for (const c of cases) {
        assert.equal(stderr.filter(errLine(c.call)).length,
            cases.filter((other) => other.call === c.call).length, c.name);
    }
});

test('ChannelObjectMethodsAreFixedHiddenPropertiesThatIgnoreThis', async (t) => {
    const peer = new Peer(t, objectNamespace(t));
    const seen = await peer.run(async (tamsel) => {
        const doer = tamsel.CreatSemMemory('ignored', 1);
        const names = Object.getOwnPropertyNames(doer);
        const fixed = names.every((name) => {
            const d = Object.getOwnPropertyDescriptor(doer, name);
            const before = doer[name];
            return !d.writable && !d.enumerable && !d.configurable && !Reflect.set(doer, name, null) &&
                !Reflect.deleteProperty(doer, name) && doer[name] === before;
        });
        const {startSemClient, Close, ReadSemMemoryString} = doer;
        return {
            names,
            keys: Object.keys(doer),
            fixed,
            closeWithoutThis: await Close(),
            closeWithOtherThis: await Reflect.apply(Close, {}, ['ignored']),
            read: await ReadSemMemoryString.call(null, 'ignored'),
            startWithoutThis: await startSemClient('no server here'),
        };
    });
    assert.deepEqual(seen.names, ['startSemServer', 'startSemClient', 'ReadSemMemoryString',
        'WriteSemMemoryString', 'Close']);
    assert.deepEqual(seen.keys, []);
    assert.equal(seen.fixed, true);
    assert.equal(seen.closeWithoutThis, 1);
    assert.equal(seen.closeWithOtherThis, 1);
    assert.equal(seen.read, '');
    assert.equal(seen.startWithoutThis, 1);
});
