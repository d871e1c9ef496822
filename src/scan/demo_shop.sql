-- The demo database: a small fictional online shop. Every name, phone number and ID
-- number here is made up; phone numbers follow 138-0000-xxxx and ID numbers are masked.
PRAGMA foreign_keys = ON;
BEGIN;

CREATE TABLE categories (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES categories(id),
  name VARCHAR(50) NOT NULL UNIQUE,
  sort_order INTEGER NOT NULL DEFAULT 0
);
INSERT INTO categories VALUES
  (1, NULL, '家用电器', 1), (2, NULL, '食品饮料', 2), (3, NULL, '图书文具', 3),
  (4, 1, '厨房小电', 1), (5, 2, '茶叶', 1), (6, 3, '笔记本', 1);

CREATE TABLE brands (
  id INTEGER PRIMARY KEY,
  name VARCHAR(50) NOT NULL UNIQUE,
  country TEXT DEFAULT '中国'
);
INSERT INTO brands VALUES (1, '青禾', '中国'), (2, '云岭茶坊', '中国'), (3, '墨言', '中国');

CREATE TABLE suppliers (
  id INTEGER PRIMARY KEY,
  name VARCHAR(100) NOT NULL,
  contact_name VARCHAR(20),
  contact_phone VARCHAR(20),
  city VARCHAR(20)
);
INSERT INTO suppliers VALUES
  (1, '示例电器制造有限公司', '周一鸣', '138-0000-1001', '宁波'),
  (2, '示例茶业合作社', '林秀英', '138-0000-1002', '普洱'),
  (3, '示例纸品厂', '高志远', '138-0000-1003', '温州');

CREATE TABLE products (
  id INTEGER PRIMARY KEY,
  sku VARCHAR(32) NOT NULL UNIQUE,
  name VARCHAR(100) NOT NULL,
  category_id INTEGER NOT NULL REFERENCES categories(id),
  brand_id INTEGER REFERENCES brands(id),
  supplier_id INTEGER REFERENCES suppliers(id),
  price DECIMAL(10,2) NOT NULL,
  stock INTEGER NOT NULL DEFAULT 0,
  on_sale BOOLEAN NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_products_category ON products(category_id);
INSERT INTO products VALUES
  (1, 'QH-KT-001', '青禾 1.5L 电热水壶', 4, 1, 1, 129.00, 58, 1, '2024-03-02 10:00:00'),
  (2, 'QH-RC-002', '青禾 3L 智能电饭煲', 4, 1, 1, 299.00, 20, 1, '2024-03-02 10:05:00'),
  (3, 'YL-PE-101', '云岭 普洱熟茶 357g', 5, 2, 2, 168.00, 120, 1, '2024-04-11 09:30:00'),
  (4, 'YL-DH-102', '云岭 滇红工夫 200g', 5, 2, 2, 88.00, 0, 0, '2024-04-11 09:35:00'),
  (5, 'MY-NB-201', '墨言 A5 点阵笔记本', 6, 3, 3, 25.50, 300, 1, '2024-05-20 14:00:00');

CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  name VARCHAR(20) NOT NULL UNIQUE
);
INSERT INTO tags VALUES (1, '新品'), (2, '热销'), (3, '礼盒');

-- The tags of each product: a composite primary key.
CREATE TABLE product_tags (
  product_id INTEGER NOT NULL REFERENCES products(id),
  tag_id INTEGER NOT NULL REFERENCES tags(id),
  PRIMARY KEY (product_id, tag_id)
) WITHOUT ROWID;
INSERT INTO product_tags VALUES (1, 2), (2, 1), (3, 2), (3, 3), (5, 1);

CREATE TABLE customers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR(20) NOT NULL,
  phone VARCHAR(20) NOT NULL,
  id_card VARCHAR(18),
  email VARCHAR(100),
  level TEXT NOT NULL DEFAULT 'normal' CHECK (level IN ('normal', 'silver', 'gold')),
  registered_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX uq_customers_phone ON customers(phone);
INSERT INTO customers (id, name, phone, id_card, email, level, registered_at) VALUES
  (1, '王小明', '138-0000-0001', '110000********0011', 'xiaoming@example.com', 'gold', '2023-11-01 08:12:00'),
  (2, '李晓红', '138-0000-0002', '310000********0022', 'xiaohong@example.com', 'silver', '2024-01-15 19:40:00'),
  (3, '陈建国', '138-0000-0003', NULL, NULL, 'normal', '2024-06-03 12:00:00'),
  (4, '刘芳', '138-0000-0004', '440000********0044', 'liufang@example.com', 'normal', '2024-07-21 21:05:00');

CREATE TABLE customer_addresses (
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
  receiver VARCHAR(20) NOT NULL,
  phone VARCHAR(20) NOT NULL,
  province VARCHAR(20) NOT NULL,
  city VARCHAR(20) NOT NULL,
  detail VARCHAR(200) NOT NULL,
  is_default BOOLEAN NOT NULL DEFAULT 0
);
INSERT INTO customer_addresses VALUES
  (1, 1, '王小明', '138-0000-0001', '北京市', '北京市', '示例区示例路 1 号', 1),
  (2, 2, '李晓红', '138-0000-0002', '上海市', '上海市', '示例区样板街 22 号', 1),
  (3, 3, '陈建国', '138-0000-0003', '广东省', '深圳市', '示例区演示大道 3 号', 1);

CREATE TABLE coupons (
  code VARCHAR(20) PRIMARY KEY,
  title VARCHAR(50) NOT NULL,
  discount_amount DECIMAL(10,2) NOT NULL,
  min_spend DECIMAL(10,2) NOT NULL DEFAULT 0,
  valid_from DATE NOT NULL,
  valid_to DATE NOT NULL
);
INSERT INTO coupons VALUES
  ('NEW20', '新人立减 20 元', 20, 99, '2024-01-01', '2025-12-31'),
  ('TEA50', '茶叶满 300 减 50', 50, 300, '2024-04-01', '2024-12-31');

-- Coupons handed to customers: a composite primary key.
CREATE TABLE customer_coupons (
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  coupon_code VARCHAR(20) NOT NULL REFERENCES coupons(code),
  received_at DATETIME NOT NULL,
  used_at DATETIME,
  PRIMARY KEY (customer_id, coupon_code)
);
INSERT INTO customer_coupons VALUES
  (1, 'NEW20', '2023-11-01 08:15:00', '2023-11-02 10:00:00'),
  (2, 'NEW20', '2024-01-15 19:41:00', NULL),
  (2, 'TEA50', '2024-04-02 09:00:00', '2024-04-12 20:30:00');

CREATE TABLE orders (
  id INTEGER PRIMARY KEY,
  order_no VARCHAR(32) NOT NULL UNIQUE,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  address_id INTEGER REFERENCES customer_addresses(id),
  coupon_code VARCHAR(20) REFERENCES coupons(code),
  status TEXT NOT NULL DEFAULT 'created',
  total_amount DECIMAL(10,2) NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_orders_customer ON orders(customer_id, created_at);
INSERT INTO orders VALUES
  (1, 'SO202311020001', 1, 1, 'NEW20', 'completed', 109.00, '2023-11-02 10:00:00'),
  (2, 'SO202404120001', 2, 2, 'TEA50', 'completed', 454.00, '2024-04-12 20:30:00'),
  (3, 'SO202406050001', 3, 3, NULL, 'shipped', 350.00, '2024-06-05 15:20:00'),
  (4, 'SO202407220001', 1, 1, NULL, 'paid', 25.50, '2024-07-22 11:11:00');

-- The lines of each order: a composite primary key of the order and the line number.
CREATE TABLE order_items (
  order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
  line_no INTEGER NOT NULL,
  product_id INTEGER NOT NULL REFERENCES products(id),
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_price DECIMAL(10,2) NOT NULL,
  PRIMARY KEY (order_id, line_no)
);
INSERT INTO order_items VALUES
  (1, 1, 1, 1, 129.00),
  (2, 1, 3, 3, 168.00), (2, 2, 4, 1, 0.00),
  (3, 1, 2, 1, 299.00), (3, 2, 5, 2, 25.50),
  (4, 1, 5, 1, 25.50);

CREATE TABLE payments (
  id INTEGER PRIMARY KEY,
  order_id INTEGER NOT NULL REFERENCES orders(id),
  method TEXT NOT NULL,
  amount DECIMAL(10,2) NOT NULL,
  transaction_no VARCHAR(64) UNIQUE,
  paid_at DATETIME
);
INSERT INTO payments VALUES
  (1, 1, '微信支付', 109.00, 'DEMO-WX-0000000001', '2023-11-02 10:01:00'),
  (2, 2, '支付宝', 454.00, 'DEMO-ALI-0000000002', '2024-04-12 20:31:00'),
  (3, 3, '银行卡', 350.00, 'DEMO-CARD-0000000003', '2024-06-05 15:21:00'),
  (4, 4, '微信支付', 25.50, 'DEMO-WX-0000000004', '2024-07-22 11:12:00');

CREATE TABLE shipments (
  id INTEGER PRIMARY KEY,
  order_id INTEGER NOT NULL REFERENCES orders(id),
  carrier VARCHAR(20) NOT NULL,
  tracking_no VARCHAR(32),
  shipped_at DATETIME,
  delivered_at DATETIME
);
INSERT INTO shipments VALUES
  (1, 1, '示例快递', 'DEMO000000001', '2023-11-02 16:00:00', '2023-11-04 10:30:00'),
  (2, 2, '示例快递', 'DEMO000000002', '2024-04-13 09:00:00', '2024-04-16 14:00:00'),
  (3, 3, '样板物流', 'DEMO000000003', '2024-06-06 08:00:00', NULL);

CREATE TABLE reviews (
  id INTEGER PRIMARY KEY,
  product_id INTEGER NOT NULL REFERENCES products(id),
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
  content TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO reviews VALUES
  (1, 1, 1, 5, '烧水很快，声音也小。', '2023-11-06 09:00:00'),
  (2, 3, 2, 4, '茶汤红浓，回甘不错。', '2024-04-20 21:00:00'),
  (3, 5, 1, 5, NULL, '2024-07-25 08:30:00');

-- Who changed what, appended by the shop's back office.
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  actor VARCHAR(20) NOT NULL,
  action VARCHAR(20) NOT NULL,
  target_table VARCHAR(50) NOT NULL,
  target_id INTEGER,
  detail TEXT,
  payload BLOB,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO audit_log (actor, action, target_table, target_id, detail, payload, created_at) VALUES
  ('admin', 'update', 'products', 4, '库存清零，暂停销售', x'7b22736b75223a2259', '2024-05-01 10:00:00'),
  ('admin', 'insert', 'coupons', NULL, '新增优惠券 TEA50', NULL, '2024-04-01 08:00:00'),
  ('system', 'update', 'orders', 3, '订单状态 paid -> shipped', NULL, '2024-06-06 08:00:00');

CREATE VIEW order_summary AS
  SELECT o.order_no, c.name AS customer_name, o.status, o.total_amount,
         COUNT(i.line_no) AS item_lines, o.created_at
  FROM orders o
  JOIN customers c ON c.id = o.customer_id
  LEFT JOIN order_items i ON i.order_id = o.id
  GROUP BY o.id;

COMMIT;
