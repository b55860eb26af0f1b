/* A root class with class, instance and category methods, without Foundation. */
__attribute__((objc_root_class))
@interface Root {
    Class isa;
}
+ (int)classMethod;
- (int)instMethod:(int)x;
@end

@implementation Root
+ (int)classMethod { return 42; }
- (int)instMethod:(int)x { return x + 1; }
@end

@interface Root (Extras)
- (int)catInst;
@end

@implementation Root (Extras)
- (int)catInst { return 7; }
@end
