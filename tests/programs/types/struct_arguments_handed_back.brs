# Types: a function a broadcast calls for each element that hands back the
# instance it was given returns that instance, alive after the call, also
# when nothing else holds it.
struct G {
    a
    b
}
same = (s) => { s }
rs = [G(1, 2), G(3, 4)].[~> same]
nested = [G(G(5, 6), 0)].[~>((s) => { s.a })]
g = G(7, 8)
again = [g, g].[~> same]
[str(rs), rs[0].a + rs[1].b, str(nested), again[1].b]
# expect: ['[G(a=1, b=2), G(a=3, b=4)]', 5, '[G(a=5, b=6)]', 8]
