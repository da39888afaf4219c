#!/usr/bin/python3
"""Reads the test-only RPC language reference and writes, for every type in it,
a function that fills the rpcgen form of the type with the values a test
variant asks for, plus the table that pairs each reference type with the
library's routine of the same name (the name without the g_ prefix).

Usage: gen_cases.py reference.x out.cpp
"""
import re
import sys

PRIM = {
    'unsigned int': ('u_int', 'u32'),
    'unsigned char': ('u_char', 'u8'),
    'unsigned short': ('u_short', 'u16'),
    'unsigned hyper': ('u_quad_t', 'u64'),
    'int': ('int', 'i32'),
    'short': ('short', 'i16'),
    'hyper': ('quad_t', 'i64'),
    'float': ('float', 'f32'),
    'bool': ('bool_t', 'boolean'),
    'long': ('long', 'lng'),
}


def tokens(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.findall(r'\w+|[{}()\[\]<>;:,*=]', text)


class Parser:
    def __init__(self, toks):
        self.t = toks
        self.i = 0

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None

    def take(self, want=None):
        tok = self.t[self.i]
        if want is not None and tok != want:
            raise SystemExit(f'expected {want!r}, got {tok!r} at token {self.i}')
        self.i += 1
        return tok

    def type_name(self):
        tok = self.take()
        if tok == 'unsigned':
            return 'unsigned ' + self.take()
        return tok

    def decl(self):
        """-> dict(kind, type, name, size, bound_x)"""
        if self.peek() == 'string':
            self.take()
            name = self.take()
            self.take('<')
            bound = None
            if self.peek() != '>':
                bound = self.take()
            self.take('>')
            return dict(kind='string', type='string', name=name, bound_x=bound)
        typ = self.type_name()
        if self.peek() == '*':
            self.take()
            return dict(kind='optional', type=typ, name=self.take())
        name = self.take()
        if self.peek() == '[':
            self.take()
            size = self.take()
            self.take(']')
            return dict(kind='fixed', type=typ, name=name, size=size)
        if self.peek() == '<':
            self.take()
            bound = None
            if self.peek() != '>':
                bound = self.take()
            self.take('>')
            return dict(kind='counted', type=typ, name=name, bound_x=bound)
        return dict(kind='plain', type=typ, name=name)

    def parse(self):
        types = []
        while self.peek() is not None:
            kw = self.take()
            if kw == 'typedef':
                d = self.decl()
                self.take(';')
                types.append(dict(what='typedef', name=d['name'], decl=d))
            elif kw == 'enum':
                name = self.take()
                self.take('{')
                values = []
                while self.peek() != '}':
                    ident = self.take()
                    self.take('=')
                    values.append((ident, self.take()))
                    if self.peek() == ',':
                        self.take()
                self.take('}')
                self.take(';')
                types.append(dict(what='enum', name=name, values=values))
            elif kw == 'struct':
                name = self.take()
                self.take('{')
                members = []
                while self.peek() != '}':
                    members.append(self.decl())
                    self.take(';')
                self.take('}')
                self.take(';')
                types.append(dict(what='struct', name=name, members=members))
            elif kw == 'union':
                name = self.take()
                self.take('switch')
                self.take('(')
                disc_type = self.type_name()
                disc = self.take()
                self.take(')')
                self.take('{')
                arms = []
                while self.peek() != '}':
                    labels = []
                    while self.peek() == 'case':
                        self.take()
                        labels.append(self.take())
                        self.take(':')
                    d = self.decl()
                    self.take(';')
                    arms.append((labels, d))
                self.take('}')
                self.take(';')
                types.append(dict(what='union', name=name, disc_type=disc_type, disc=disc,
                                  arms=arms))
            else:
                raise SystemExit(f'unexpected {kw!r}')
        return types


def c_type(typ):
    return PRIM[typ][0] if typ in PRIM else typ


def fill_value(typ, lvalue, out, indent):
    pad = ' ' * indent
    if typ in PRIM:
        out.append(f'{pad}{lvalue} = ({c_type(typ)})g.{PRIM[typ][1]}();')
    else:
        out.append(f'{pad}fill_{typ}(&{lvalue}, g, depth);')


def fill_decl(d, base, out, unions, indent=4):
    pad = ' ' * indent
    lv = f'{base}{d["name"]}'
    kind = d['kind']
    if kind == 'plain':
        fill_value(d['type'], lv, out, indent)
    elif kind == 'fixed':
        out.append(f'{pad}for (unsigned i = 0; i < {d["size"]}; i++)')
        fill_value(d['type'], f'{lv}[i]', out, indent + 4)
    elif kind == 'string':
        out.append(f'{pad}{lv} = g.text(depth, {d["bound_x"] or "0"});')
    elif kind == 'optional':
        t = d['type']
        out.append(f'{pad}if (g.present()) {{')
        out.append(f'{pad}    {lv} = ({t} *)g.alloc(1, sizeof({t}));')
        out.append(f'{pad}    fill_{t}({lv}, g, depth + 1);')
        out.append(f'{pad}}} else {{')
        out.append(f'{pad}    {lv} = nullptr;')
        out.append(f'{pad}}}')
    elif kind == 'counted':
        t = c_type(d['type'])
        arms = unions.get(d['type'], 0)
        out.append(f'{pad}{{')
        out.append(f'{pad}    u_int n = g.count(depth, {d["bound_x"] or "0"}, {arms});')
        out.append(f'{pad}    {lv}.{d["name"]}_len = n;')
        out.append(f'{pad}    {lv}.{d["name"]}_val = n ? ({t} *)g.alloc(n, sizeof({t})) : nullptr;')
        out.append(f'{pad}    for (u_int i = 0; i < n; i++) {{')
        inner = []
        if d['type'] in PRIM:
            inner.append(f'{lv}.{d["name"]}_val[i] = ({t})g.{PRIM[d["type"]][1]}();')
            out.append(f'{pad}        ' + inner[0])
        else:
            out.append(f'{pad}        fill_{d["type"]}(&{lv}.{d["name"]}_val[i], g, depth + 1);')
        out.append(f'{pad}    }}')
        out.append(f'{pad}}}')


def main():
    src, dst = sys.argv[1], sys.argv[2]
    types = Parser(tokens(open(src).read())).parse()
    unions = {}
    for t in types:
        if t['what'] == 'union':
            unions[t['name']] = sum(len(labels) for labels, _ in t['arms'])
    out = ['// Generated by gen_cases.py from reference.x: do not edit.',
           '#include "cases.h"', '',
           'namespace xdr_test {', '']
    for t in types:
        out.append(f'static void fill_{t["name"]}({t["name"]} *p, Gen &g, int depth);')
    out.append('')
    for t in types:
        name = t['name']
        out.append(f'static void fill_{name}({name} *p, Gen &g, int depth)')
        out.append('{')
        out.append('    (void)depth;')
        if t['what'] == 'typedef':
            d = dict(t['decl'])
            if d['kind'] != 'plain':
                raise SystemExit('only plain typedefs are used')
            fill_value(d['type'], '*p', out, 4)
        elif t['what'] == 'enum':
            vals = ', '.join(v for _, v in t['values'])
            out.append(f'    static const int values[] = {{{vals}}};')
            out.append(f'    *p = ({name})values[g.pick({len(t["values"])})];')
        elif t['what'] == 'struct':
            for d in t['members']:
                fill_decl(d, 'p->', out, unions)
        else:
            labels = [(lab, d) for labels, d in t['arms'] for lab in labels]
            out.append('    switch (g.pick_case(%d)) {' % len(labels))
            for i, (lab, d) in enumerate(labels):
                out.append(f'    case {i}:')
                out.append(f'        p->{t["disc"]} = ({c_type(t["disc_type"])}){lab};')
                fill_decl(d, f'p->{name}_u.', out, unions, 8)
                out.append('        break;')
            out.append('    }')
        out.append('}')
        out.append('')
    out.append('const RecordCase record_cases[] = {')
    for t in types:
        g = t['name']
        ours = g[2:]
        out.append(f'    {{"{ours}", reinterpret_cast<xdrproc_t>(xdr_{ours}), '
                   f'reinterpret_cast<xdrproc_t>(xdr_{g}), sizeof({g}), '
                   f'[](void *p, Gen &g) {{ fill_{g}(static_cast<{g} *>(p), g, 0); }}}},')
        out.append(f'    // static_assert(sizeof({g}) == sizeof({ours}))')
    out.append('};')
    out.append('const std::size_t record_case_count = sizeof record_cases / sizeof record_cases[0];')
    out.append('')
    for t in types:
        g = t['name']
        ours = g[2:]
        out.append(f'static_assert(sizeof({g}) == sizeof({ours}), "{ours} layout");')
        out.append(f'static_assert(alignof({g}) == alignof({ours}), "{ours} alignment");')
    out.append('')
    out.append('} // namespace xdr_test')
    # Drop the placeholder comments above (kept out of the table for brevity).
    out = [line for line in out if not line.startswith('    // static_assert')]
    open(dst, 'w').write('\n'.join(out) + '\n')


main()
