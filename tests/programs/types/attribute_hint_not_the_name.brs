# Types: an instance method asked for through its struct type is not found,
# and the hint never offers back the very name that was looked up.
struct Base { hello(self) => { 1 } }
Base.hello(Base())
# expect error: 'Base' has no attribute 'hello'
