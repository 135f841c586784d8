# An f-string part of a float with the spec ".Nf" (N one or two digits)
# is written without the method's call: the same digits as the general
# road for every kind of float (negative, zero, a negative that rounds to
# zero, halves that round either way, large, the largest and the least
# at 99 digits, not finite; a float a list holds), and any other spec,
# value or conversion keeps that road.
xs = [3.14159, -2.5, 0.0, -0.004, 0.125, 0.375, 2.675, 1e22, 123456789.987654321, 1e-7,
      1e300 * 1e300, -1e300 * 1e300, (1e300 * 1e300) - (1e300 * 1e300)]
fixed = (v) => { [f"{v:.2f}", f"{v:.0f}", f"{v:.1f}", f"{v:.12f}"] }
out = []
for x in xs { out.append(fixed(x)) }
held = [1.005]
others = [f"{7:.2f}", f"{True:.1f}", f"{2.5:8.2f}", f"{2.5:+.2f}", f"{2.5:.2e}", f"{2.5:.2%}",
          f"{2.5:.123f}".count("0"), f"{held[0]:.2f}", f"{held[0]!r}", f"{2.5!s:.3}"]
errors = []
try { f"{'abc':.2f}" } except {
  e: ValueError => { errors.append(f"ValueError: {e}") }
  e: RuntimeError => { errors.append(str(e)) }
}
big = 1.7976931348623157e308
edges = [f"{big:.2f}".count("0"), len(f"{big:.99f}"), f"{5e-324:.99f}".count("0"), f"{held[0] * 0 * -1:.3f}",
         f"{2.5:.0f}", f"{3.5:.0f}", f"{0.045:.2f}", f"{-9.995:.2f}"]
[out, others, errors, edges]
# expect: [[['3.14', '3', '3.1', '3.141590000000'], ['-2.50', '-2', '-2.5', '-2.500000000000'], ['0.00', '0', '0.0', '0.000000000000'], ['-0.00', '-0', '-0.0', '-0.004000000000'], ['0.12', '0', '0.1', '0.125000000000'], ['0.38', '0', '0.4', '0.375000000000'], ['2.67', '3', '2.7', '2.675000000000'], ['10000000000000000000000.00', '10000000000000000000000', '10000000000000000000000.0', '10000000000000000000000.000000000000'], ['123456789.99', '123456790', '123456790.0', '123456789.987654328346'], ['0.00', '0', '0.0', '0.000000100000'], ['inf', 'inf', 'inf', 'inf'], ['-inf', '-inf', '-inf', '-inf'], ['nan', 'nan', 'nan', 'nan']], ['7.00', '1.0', '    2.50', '+2.50', '2.50e+00', '250.00%', 122, '1.00', '1.005', '2.5'], ["ValueError: Unknown format code 'f' for object of type 'str'"], [29, 409, 100, '-0.000', '2', '4', '0.04', '-9.99']]
