# Types: a function a broadcast calls for each element that hands back the
# instance it was given returns that instance, alive after the call, also
# when nothing else holds it; one the function changed comes back as a copy
# with the fields the function gave it, the caller's own instance keeping
# its fields.
struct G {
    a
    b
}
same = (s) => { s }
rs = [G(1, 2), G(3, 4)].[~> same]
nested = [G(G(5, 6), 0)].[~>((s) => { s.a })]
g = G(7, 8)
again = [g, g].[~> same]
changed = [g].[~> ((s) => { t = s; t.a = 5; t })]
inner = [G(G(1, 1), 2)].[~> ((s) => { s.b = G(3, 3); s })]
[str(rs), rs[0].a + rs[1].b, str(nested), again[1].b, str(changed), str(g), changed[0] is g, str(inner)]
# expect: ['[G(a=1, b=2), G(a=3, b=4)]', 5, '[G(a=5, b=6)]', 8, '[G(a=5, b=8)]', 'G(a=7, b=8)', False, '[G(a=G(a=1, b=1), b=G(a=3, b=3))]']
